#include "recording/microphone_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "held_capture.hpp"
#include "queued_event_loop.hpp"
#include "recorded_window.hpp"

namespace recording {
namespace {

using namespace std::chrono_literals;

std::atomic<MonotonicNanoseconds> g_now{0};

MonotonicNanoseconds fake_now() {
    return g_now.load();
}

enum class FirstOpen { Wait, Held };

// A microphone whose time the test moves in 10 ms buffers and 500 ms watch ticks.
struct WatchFixture {
    HeldCaptureLayer capture;
    shell::QueuedEventLoop event_loop;
    shell::RecordedWindow window;
    Receiver<AudioChunk> receiver;
    std::unique_ptr<WatchedMicrophone> microphone;
    std::optional<support::Status> opened;

    explicit WatchFixture(FirstOpen first_open = FirstOpen::Wait,
                          InputConfig config = InputConfig{2, 48000, SampleFormat::F32}) {
        g_now = 1'000'000'000;
        capture.config = config;
        if (first_open == FirstOpen::Held) capture.hold_opens(true);
        auto [sender, audio_receiver] = make_bounded_channel<AudioChunk>(audio_channel_capacity);
        receiver = std::move(audio_receiver);
        microphone = WatchedMicrophone::open(
            MicrophoneServices{capture, event_loop, window, &fake_now}, std::move(sender),
            [this](support::Status status) { opened = std::move(status); });
        if (first_open == FirstOpen::Held) return;
        settle();
        EXPECT_TRUE(opened && opened->ok());
    }

    // The workers may outlive the microphone; they must be done before the test's objects go.
    ~WatchFixture() {
        microphone.reset();
        capture.hold_opens(false);
        capture.hold_closes(false);
        capture.settle();
        event_loop.run_pending();
    }

    void settle() {
        capture.settle();
        event_loop.run_pending();
    }

    // Moves time on by `duration`, a buffer every 10 ms while `delivering`, a tick each 500 ms.
    void run(std::chrono::milliseconds duration, bool delivering, bool tone) {
        for (auto elapsed = 0ms; elapsed < duration; elapsed += 10ms) {
            g_now += 10'000'000;
            if (HeldInputStream* stream = capture.current(); delivering && stream) {
                stream->deliver(tone);
            }
            if ((g_now.load() / 10'000'000) % 50 == 0) {
                event_loop.tick_timers();
                settle();
            }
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
    fixture.capture.current()->fail("Connection terminated.");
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
    fixture.capture.current()->fail("Connection terminated.");
    const int queries_before = fixture.capture.device_queries;
    fixture.run(500ms, false, false);
    EXPECT_EQ(fixture.capture.current(), nullptr);
    EXPECT_EQ(fixture.capture.device_queries, queries_before + 1);
    fixture.run(6'000ms, false, false);
    EXPECT_EQ(fixture.capture.device_queries, queries_before + 4);

    fixture.capture.device = InputDevice{0, "new microphone"};
    fixture.run(2'000ms, true, true);
    EXPECT_NE(fixture.capture.current(), nullptr);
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
    fixture.settle();
    EXPECT_EQ(fixture.capture.current(), nullptr);
    EXPECT_TRUE(fixture.event_loop.timer_intervals().empty());
    EXPECT_EQ(fixture.event_loop.tick_timers(), 0);
}

// Runs `action` on a thread of its own and tells whether it returned within a second.
bool returns_at_once(const std::function<void()>& action) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        action();
        done = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + 1s;
    while (!done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    const bool returned = done;
    thread.detach();
    return returned;
}

TEST(WatchedMicrophone, AStreamWhoseCloseHangsIsRetiredAndCutOff) {
    WatchFixture fixture;
    fixture.run(1'000ms, true, true);
    HeldInputStream* hung = fixture.capture.current();
    fixture.capture.hold_closes(true);

    // The sound server stops answering: no buffer for three seconds, then a close that hangs.
    fixture.run(3'000ms, false, false);
    EXPECT_EQ(fixture.capture.closes_begun, 1);
    EXPECT_EQ(fixture.capture.streams_built, 1);
    EXPECT_EQ(fixture.window.page_events, std::vector{silent_event});
    // A second later the stream is retired and the default device opened on a new worker.
    fixture.run(1'000ms, false, false);
    EXPECT_EQ(fixture.capture.streams_built, 2);
    HeldInputStream* replacement = fixture.capture.current();
    ASSERT_NE(replacement, hung);
    fixture.drain();

    // The retired stream comes back to life: nothing of it reaches the channel, and its error
    // does not pass for the new stream's.
    for (int i = 0; i < 50; ++i) hung->deliver(true);
    hung->fail("Connection terminated.");
    EXPECT_TRUE(fixture.drain().empty());
    fixture.run(2'000ms, true, true);
    EXPECT_EQ(fixture.capture.streams_built, 2);
    EXPECT_EQ(fixture.window.page_events, (std::vector{silent_event, sound_event}));
    EXPECT_EQ(fixture.drain().size(), 200u);

    // Closing the microphone does not wait for the hung close either.
    EXPECT_TRUE(returns_at_once([&] { fixture.microphone.reset(); }));
}

TEST(WatchedMicrophone, AnOpenThatHangsIsGivenUpAndItsLateStreamClosed) {
    WatchFixture fixture;
    fixture.run(1'000ms, true, true);
    fixture.capture.hold_opens(true);
    fixture.capture.current()->fail("Connection terminated.");
    fixture.run(500ms, false, false);
    EXPECT_EQ(fixture.capture.device_queries, 2);
    // Every two seconds the hung open is given up and a new one tried on a new worker.
    fixture.run(4'000ms, false, false);
    EXPECT_EQ(fixture.capture.device_queries, 4);
    EXPECT_EQ(fixture.window.page_events, std::vector{silent_event});
    // A long hang leaves only so many workers behind; then the open under way is waited for.
    fixture.run(20'000ms, false, false);
    EXPECT_EQ(fixture.capture.device_queries, 2 + stuck_worker_limit);

    // The server answers again: the opens given up on close their streams on their workers,
    // and only the newest one feeds the channel.
    fixture.capture.hold_opens(false);
    fixture.settle();
    EXPECT_EQ(fixture.capture.open_streams.size(), 1u);
    fixture.drain();
    fixture.run(1'000ms, true, true);
    EXPECT_EQ(fixture.drain().size(), 100u);
    EXPECT_EQ(fixture.window.page_events, (std::vector{silent_event, sound_event}));
}

// Every stream of a hung sound server delivers nothing and its close hangs: each close given
// up on leaves a worker behind, up to the limit; past it the close under way is waited for.
TEST(WatchedMicrophone, HungClosesLeaveOnlySoManyWorkersBehind) {
    WatchFixture fixture;
    fixture.run(1'000ms, true, true);
    const std::shared_ptr<const bool> silence = fixture.microphone->silence();
    fixture.capture.hold_closes(true);
    fixture.run(60'000ms, false, false);
    // The retired workers and the current one, each held in a close.
    EXPECT_EQ(CaptureWorker::busy_workers(), stuck_worker_limit + 1);
    EXPECT_EQ(fixture.capture.closes_begun, stuck_worker_limit + 1);
    EXPECT_EQ(fixture.capture.streams_built, stuck_worker_limit + 1);
    // The page keeps saying that nothing is heard all along.
    EXPECT_EQ(fixture.window.page_events, std::vector{silent_event});
    EXPECT_TRUE(*silence);

    // The server answers again: the open that waited behind the close runs and delivers.
    fixture.capture.hold_closes(false);
    fixture.settle();
    fixture.run(3'000ms, true, true);
    EXPECT_EQ(fixture.window.page_events, (std::vector{silent_event, sound_event}));
    EXPECT_FALSE(fixture.drain().empty());
}

TEST(WatchedMicrophone, AFirstOpenThatHangsIsRefusedAfterItsLimit) {
    WatchFixture fixture(FirstOpen::Held);
    fixture.run(4'500ms, false, false);
    EXPECT_FALSE(fixture.opened);
    fixture.run(500ms, false, false);
    ASSERT_TRUE(fixture.opened);
    EXPECT_EQ(fixture.opened->error_text(),
              "打开麦克风失败: A backend-specific error has occurred: the sound server did not "
              "answer");
    EXPECT_TRUE(returns_at_once([&] { fixture.microphone.reset(); }));
}

struct RateChange {
    const char* name;
    InputConfig first;
    InputConfig second;
    // The recording's rate, from start to end.
    std::uint32_t recording_rate;
};

class ReopenKeepsTheFormat : public testing::TestWithParam<RateChange> {};

// Counts sign changes: a 440 Hz tone has 880 a second at the rate it is played at.
int zero_crossings(const std::vector<AudioChunk>& chunks) {
    int crossings = 0;
    int previous = 0;
    for (const AudioChunk& chunk : chunks) {
        for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
            const auto sample = static_cast<std::int16_t>(chunk[i] | (chunk[i + 1] << 8));
            const int sign = sample > 0 ? 1 : (sample < 0 ? -1 : 0);
            if (sign != 0 && previous != 0 && sign != previous) ++crossings;
            if (sign != 0) previous = sign;
        }
    }
    return crossings;
}

TEST_P(ReopenKeepsTheFormat, BytesPerTenMillisecondsAndRateStayTheSame) {
    WatchFixture fixture(FirstOpen::Wait, GetParam().first);
    const std::size_t bytes_per_10_ms = 2 * GetParam().recording_rate / 100;
    fixture.run(1'000ms, true, true);
    const auto before = fixture.drain();
    ASSERT_EQ(before.size(), 100u);

    fixture.capture.config = GetParam().second;
    fixture.capture.current()->fail("Connection terminated.");
    fixture.run(500ms, false, false);
    ASSERT_EQ(fixture.capture.built_with.sample_rate, GetParam().second.sample_rate);
    fixture.run(1'000ms, true, true);
    const auto after = fixture.drain();
    ASSERT_EQ(after.size(), 100u);

    for (const auto* chunks : {&before, &after}) {
        std::size_t bytes = 0;
        for (const AudioChunk& chunk : *chunks) bytes += chunk.size();
        // A second of chunks is a second at the recording's rate, to within a sample.
        EXPECT_NEAR(static_cast<double>(bytes), 100.0 * bytes_per_10_ms, 2.0);
        EXPECT_NEAR(zero_crossings(*chunks), 880, 3);
    }
    for (const AudioChunk& chunk : after) {
        EXPECT_NEAR(static_cast<double>(chunk.size()), static_cast<double>(bytes_per_10_ms), 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(RateChanges, ReopenKeepsTheFormat,
                         testing::Values(RateChange{"from_48k_stereo_to_8k_mono",
                                                    {2, 48000, SampleFormat::F32},
                                                    {1, 8000, SampleFormat::I16},
                                                    16000},
                                         RateChange{"from_8k_mono_to_48k_stereo",
                                                    {1, 8000, SampleFormat::I16},
                                                    {2, 48000, SampleFormat::F32},
                                                    8000},
                                         RateChange{"from_44k1_to_16k",
                                                    {1, 44100, SampleFormat::F32},
                                                    {1, 16000, SampleFormat::F32},
                                                    16000}),
                         [](const testing::TestParamInfo<RateChange>& change) {
                             return std::string(change.param.name);
                         });

}  // namespace
}  // namespace recording
