#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "recording/capture/audio_capture.hpp"
#include "recording/capture/capture_worker.hpp"

namespace recording {

class HeldCaptureLayer;

// A stream whose buffers and errors the test makes, standing in for the capture thread. Its
// close blocks while the capture layer holds closes, as a hung sound server's does.
class HeldInputStream final : public InputStream {
public:
    HeldInputStream(HeldCaptureLayer& capture, DataCallback data, ErrorCallback error,
                    StreamConfig config)
        : m_capture(capture),
          m_data(std::move(data)),
          m_error(std::move(error)),
          m_config(config) {}
    ~HeldInputStream() override;

    support::Status start() override;

    // Hands `samples` as they are to an F32 stream.
    void deliver_samples(const std::vector<float>& samples) {
        std::get<DataCallbackF32>(m_data)(samples);
    }
    // One 10 ms buffer of a 440 Hz tone at half scale, or of zeros, at the stream's format.
    void deliver(bool tone) {
        const std::size_t frames = m_config.sample_rate / 100;
        std::vector<float> samples(frames * m_config.channel_count);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double seconds =
                static_cast<double>(m_frames + i / m_config.channel_count) / m_config.sample_rate;
            samples[i] =
                tone ? static_cast<float>(0.5 * std::sin(6.283185307 * 440.0 * seconds)) : 0.0f;
        }
        // The tone runs on from one buffer to the next.
        m_frames += frames;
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
    bool takes_i16() const { return std::holds_alternative<DataCallbackI16>(m_data); }

private:
    HeldCaptureLayer& m_capture;
    DataCallback m_data;
    ErrorCallback m_error;
    StreamConfig m_config;
    std::size_t m_frames = 0;
};

// A capture layer called from the microphone's workers, answering as it is set up. Opens (the
// device query) and closes can be held until the test releases them, as a hung sound server
// holds them; the test waits for the workers through `settle`. It notes any call made on the
// thread that built it, which plays the event loop.
class HeldCaptureLayer final : public AudioCaptureLayer {
public:
    // `on_event` hears "stream started" and "stream closed", in order, from any thread.
    explicit HeldCaptureLayer(std::function<void(std::string)> on_event = {})
        : m_on_event(std::move(on_event)) {}

    std::optional<InputDevice> default_input_device() override {
        check_off_event_loop();
        std::unique_lock lock(m_mutex);
        ++device_queries;
        pass(lock, m_opens);
        return device;
    }
    support::Result<InputConfig> default_input_config(const InputDevice&) override {
        check_off_event_loop();
        std::lock_guard lock(m_mutex);
        return config;
    }
    support::Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputDevice&, const StreamConfig& stream_config, DataCallback data,
        ErrorCallback error) override {
        check_off_event_loop();
        std::lock_guard lock(m_mutex);
        built_with = stream_config;
        if (build_error) return support::make_error(*build_error);
        auto stream = std::make_unique<HeldInputStream>(*this, std::move(data), std::move(error),
                                                        stream_config);
        ++streams_built;
        last_stream = stream.get();
        return std::unique_ptr<InputStream>(std::move(stream));
    }

    support::Status started(HeldInputStream* stream) {
        check_off_event_loop();
        {
            std::lock_guard lock(m_mutex);
            if (start_error) return support::make_error(*start_error);
            open_streams.push_back(stream);
        }
        note("stream started");
        return {};
    }
    void closing(HeldInputStream* stream) {
        check_off_event_loop();
        {
            std::unique_lock lock(m_mutex);
            ++closes_begun;
            pass(lock, m_closes);
            std::erase(open_streams, stream);
        }
        note("stream closed");
    }

    void hold_opens(bool hold) { set(m_opens, hold); }
    void hold_closes(bool hold) { set(m_closes, hold); }

    // Waits until every worker is idle or held here.
    void settle() {
        using namespace std::chrono_literals;
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < give_up) {
            {
                std::lock_guard lock(m_mutex);
                if (CaptureWorker::busy_workers() == held()) return;
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "the capture workers did not settle";
    }

    // The newest stream that has started and is not closed, if any.
    HeldInputStream* current() {
        std::lock_guard lock(m_mutex);
        return open_streams.empty() ? nullptr : open_streams.back();
    }

    std::optional<InputDevice> device = InputDevice{0, "held microphone"};
    support::Result<InputConfig> config = InputConfig{2, 48000, SampleFormat::F32};
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;

    StreamConfig built_with;
    HeldInputStream* last_stream = nullptr;
    std::vector<HeldInputStream*> open_streams;
    int device_queries = 0;
    int streams_built = 0;
    int closes_begun = 0;
    std::atomic<bool> called_on_event_loop = false;

private:
    struct Hold {
        bool on = false;
        int waiting = 0;
        std::uint64_t releases = 0;
    };

    void check_off_event_loop() {
        if (std::this_thread::get_id() == m_event_loop_thread) called_on_event_loop = true;
    }
    void note(std::string event) {
        if (m_on_event) m_on_event(std::move(event));
    }
    // A thread held here counts as settled from the moment the test releases it.
    void pass(std::unique_lock<std::mutex>& lock, Hold& hold) {
        if (!hold.on) return;
        ++hold.waiting;
        const std::uint64_t releases = hold.releases;
        m_changed.wait(lock, [&] { return hold.releases != releases; });
    }
    void set(Hold& hold, bool on) {
        std::lock_guard lock(m_mutex);
        hold.on = on;
        if (!on) {
            hold.waiting = 0;
            ++hold.releases;
        }
        m_changed.notify_all();
    }
    int held() const { return m_opens.waiting + m_closes.waiting; }

    const std::function<void(std::string)> m_on_event;
    const std::thread::id m_event_loop_thread = std::this_thread::get_id();
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Hold m_opens;
    Hold m_closes;
};

inline HeldInputStream::~HeldInputStream() {
    m_capture.closing(this);
}

inline support::Status HeldInputStream::start() {
    return m_capture.started(this);
}

}  // namespace recording
