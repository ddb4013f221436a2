#include "recording/microphone_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "queued_event_loop.hpp"
#include "recorded_window.hpp"

namespace recording {
namespace {

using namespace std::chrono_literals;

std::atomic<MonotonicNanoseconds> g_now{0};

MonotonicNanoseconds fake_now() {
    return g_now.load();
}

// A stream whose buffers and errors the test makes, standing in for the capture thread.
class ScriptedStream final : public InputStream {
public:
    ScriptedStream(DataCallback data, ErrorCallback error, bool& open)
        : m_data(std::move(data)), m_error(std::move(error)), m_open(open) {
        m_open = true;
    }
    ~ScriptedStream() override { m_open = false; }

    support::Status start() override { return {}; }

    // One 10 ms buffer of a 440 Hz tone at half scale, or of zeros, at the stream's format.
    void deliver(bool tone, const StreamConfig& config) {
        const std::size_t frames = config.sample_rate / 100;
        std::vector<float> samples(frames * config.channel_count);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double seconds =
                static_cast<double>(i / config.channel_count) / config.sample_rate;
            samples[i] =
                tone ? static_cast<float>(0.5 * std::sin(6.283185307 * 440.0 * seconds)) : 0.0f;
        }
        if (auto* f32 = std::get_if<DataCallbackF32>(&m_data)) {
            (*f32)(samples);
        } else {
            std::vector<std::int16_t> integers(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                integers[i] = static_cast<std::int16_t>(samples[i] * 32767.0f);
            }
            std::get<DataCallbackI16>(m_data)(integers);
        }
    }
    void fail(std::string_view text) { m_error(text); }

private:
    DataCallback m_data;
    ErrorCallback m_error;
    bool& m_open;
};

class ScriptedCapture final : public AudioCaptureLayer {
public:
    std::optional<InputDevice> default_input_device() override {
        ++device_queries;
        return device;
    }
    support::Result<InputConfig> default_input_config(const InputDevice&) override {
        return config;
    }
    support::Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputDevice&, const StreamConfig& stream_config, DataCallback data,
        ErrorCallback error) override {
        built_with = stream_config;
        auto stream = std::make_unique<ScriptedStream>(std::move(data), std::move(error), open);
        current = stream.get();
        ++streams_built;
        return std::unique_ptr<InputStream>(std::move(stream));
    }

    std::optional<InputDevice> device = InputDevice{0, "scripted microphone"};
    InputConfig config{2, 48000, SampleFormat::F32};
    StreamConfig built_with;
    ScriptedStream* current = nullptr;
    bool open = false;
    int device_queries = 0;
    int streams_built = 0;
};

// A started microphone whose time the test moves in 10 ms buffers and 500 ms watch ticks.
struct WatchFixture {
    ScriptedCapture capture;
    shell::QueuedEventLoop event_loop;
    shell::RecordedWindow window;
    Receiver<AudioChunk> receiver;
    std::unique_ptr<WatchedMicrophone> microphone;

    WatchFixture() {
        g_now = 1'000'000'000;
        auto [sender, audio_receiver] = make_bounded_channel<AudioChunk>(audio_channel_capacity);
        receiver = std::move(audio_receiver);
        auto opened = WatchedMicrophone::open(
            MicrophoneServices{capture, event_loop, window, &fake_now}, std::move(sender));
        EXPECT_TRUE(opened.ok());
        microphone = std::move(opened.value());
        EXPECT_TRUE(microphone->start().ok());
    }

    // Moves time on by `duration`, a buffer every 10 ms while `delivering`, a tick each 500 ms.
    void run(std::chrono::milliseconds duration, bool delivering, bool tone) {
        for (auto elapsed = 0ms; elapsed < duration; elapsed += 10ms) {
            g_now += 10'000'000;
            if (delivering && capture.open) capture.current->deliver(tone, capture.built_with);
            if ((g_now.load() / 10'000'000) % 50 == 0) event_loop.tick_timers();
        }
    }

    std::vector<AudioChunk> drain() {
        std::vector<AudioChunk> chunks;
        while (true) {
            auto received = receiver.try_receive();
            if (received.status != ReceiveStatus::Message) return chunks;
            chunks.push_back(std::move(*received.message));
        }
    }
};

const std::string silent_event = microphone_silent_event;
const std::string sound_event = microphone_sound_event;

TEST(WatchedMicrophone, TellsThePageOfSilenceAndSoundOnChangesOnly) {
    WatchFixture fixture;
    // What a page loaded later is told; it stays readable once the microphone is closed.
    const std::shared_ptr<const bool> silence = fixture.microphone->silence();
    EXPECT_EQ(fixture.event_loop.timer_intervals(), std::vector{500ms});
    fixture.run(9'000ms, true, false);
    EXPECT_TRUE(fixture.window.page_events.empty());
    EXPECT_FALSE(*silence);
    fixture.run(12'000ms, true, false);
    EXPECT_EQ(fixture.window.page_events, std::vector{silent_event});
    EXPECT_TRUE(*silence);
    fixture.run(5'000ms, true, true);
    EXPECT_EQ(fixture.window.page_events, (std::vector{silent_event, sound_event}));
    EXPECT_FALSE(*silence);
    // Silence alone never closes or replaces the stream.
    EXPECT_EQ(fixture.capture.streams_built, 1);
}

TEST(WatchedMicrophone, ReopensAfterAStreamErrorIntoTheSameChannel) {
    WatchFixture fixture;
    fixture.run(2'000ms, true, true);
    EXPECT_EQ(fixture.drain().size(), 200u);

    // The device comes back with another rate, channel count and sample format.
    fixture.capture.config = InputConfig{1, 32000, SampleFormat::I16};
    fixture.capture.current->fail("Connection terminated.");
    fixture.run(500ms, false, false);
    EXPECT_EQ(fixture.window.page_events, std::vector{silent_event});
    EXPECT_EQ(fixture.capture.streams_built, 2);
    EXPECT_EQ(fixture.capture.built_with.sample_rate, 32000u);

    fixture.run(1'000ms, true, true);
    EXPECT_EQ(fixture.window.page_events, (std::vector{silent_event, sound_event}));
    const auto chunks = fixture.drain();
    ASSERT_FALSE(chunks.empty());
    // 320 mono frames at 32 kHz are 160 samples of 16 kHz PCM16; the old stream's two channels
    // and 48 kHz step would have made 54.
    for (const AudioChunk& chunk : chunks) EXPECT_EQ(chunk.size(), 320u);
    EXPECT_EQ(fixture.capture.streams_built, 2);
}

TEST(WatchedMicrophone, TriesEveryTwoSecondsUntilADeviceDelivers) {
    WatchFixture fixture;
    fixture.run(1'000ms, true, true);
    fixture.capture.device.reset();
    fixture.capture.current->fail("Connection terminated.");
    const int queries_before = fixture.capture.device_queries;
    fixture.run(500ms, false, false);
    EXPECT_FALSE(fixture.capture.open);
    EXPECT_EQ(fixture.capture.device_queries, queries_before + 1);
    fixture.run(6'000ms, false, false);
    EXPECT_EQ(fixture.capture.device_queries, queries_before + 4);

    fixture.capture.device = InputDevice{0, "new microphone"};
    fixture.run(2'000ms, true, true);
    EXPECT_TRUE(fixture.capture.open);
    const int queries_once_back = fixture.capture.device_queries;
    fixture.run(10'000ms, true, true);
    EXPECT_EQ(fixture.capture.device_queries, queries_once_back);
    EXPECT_EQ(fixture.window.page_events, (std::vector{silent_event, sound_event}));
    EXPECT_FALSE(fixture.drain().empty());
}

TEST(WatchedMicrophone, StreamThatStopsDeliveringIsReplacedAfterThreeSeconds) {
    WatchFixture fixture;
    fixture.run(1'000ms, true, true);
    fixture.run(2'500ms, false, false);
    EXPECT_EQ(fixture.capture.streams_built, 1);
    EXPECT_TRUE(fixture.window.page_events.empty());
    fixture.run(1'000ms, false, false);
    EXPECT_EQ(fixture.capture.streams_built, 2);
    EXPECT_EQ(fixture.window.page_events, std::vector{silent_event});
    // A new stream that delivers nothing either is replaced again two seconds later.
    fixture.run(2'000ms, false, false);
    EXPECT_EQ(fixture.capture.streams_built, 3);
}

TEST(WatchedMicrophone, ClosingEndsStreamAndWatch) {
    WatchFixture fixture;
    fixture.run(1'000ms, true, true);
    fixture.microphone.reset();
    EXPECT_FALSE(fixture.capture.open);
    EXPECT_TRUE(fixture.event_loop.timer_intervals().empty());
    EXPECT_EQ(fixture.event_loop.tick_timers(), 0);
}

}  // namespace
}  // namespace recording
