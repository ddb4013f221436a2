#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "recording/capture/audio_capture.hpp"
#include "recording/capture/capture_activity.hpp"
#include "recording/capture/capture_pipeline.hpp"
#include "recording/capture/silence_tracker.hpp"
#include "recording/channel.hpp"
#include "shell/event_loop.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

namespace recording {

// Dispatched on the recording's page when the microphone is no longer heard, and when it is
// heard again; only on changes.
inline constexpr const char* microphone_silent_event = "tessam-recorder:microphone-silent";
inline constexpr const char* microphone_sound_event = "tessam-recorder:microphone-sound";

// How often the microphone is looked at, and how often a failed one is opened again.
inline constexpr std::chrono::milliseconds watch_interval{500};
inline constexpr std::chrono::nanoseconds reopen_interval = std::chrono::seconds(2);

// The rejection of a stream the capture layer could not build: "打开麦克风失败: {}".
std::string format_open_mic_error(const support::Error& error);

// What a watched microphone reaches outside itself.
struct MicrophoneServices {
    AudioCaptureLayer& capture;
    shell::EventLoop& event_loop;
    shell::Window& window;
    MonotonicClock clock = &steady_clock_now;
};

// The default microphone of one recording, streaming into one audio channel. Once started it
// tells the page whether anything is heard, and when its stream fails or stops delivering it
// opens the default microphone again, every `reopen_interval` until one delivers, into the
// same channel; the chunks keep their format whatever the new device's rate and channels.
// Destroying it closes the stream. Event-loop thread only.
class WatchedMicrophone final : public InputStream {
public:
    // Finds the default device and builds its stream, not yet started. Fails with the text
    // that start_recording answers.
    static support::Result<std::unique_ptr<WatchedMicrophone>> open(
        const MicrophoneServices& services, Sender<AudioChunk> audio_sender);

    WatchedMicrophone(const WatchedMicrophone&) = delete;
    WatchedMicrophone& operator=(const WatchedMicrophone&) = delete;
    ~WatchedMicrophone() override;

    // Starts the stream, then the watch.
    support::Status start() override;

    // Whether the microphone is judged not heard now, as last told to the page. It outlives
    // the microphone, so a page loaded later can still be told. Event-loop thread only.
    std::shared_ptr<const bool> silence() const { return m_silent; }

private:
    explicit WatchedMicrophone(const MicrophoneServices& services, Sender<AudioChunk> audio_sender);

    support::Result<std::unique_ptr<InputStream>> build_stream();
    void tick();
    void reopen(MonotonicNanoseconds now);

    MicrophoneServices m_services;
    std::shared_ptr<CaptureActivity> m_activity;
    // The pipeline state of the newest stream. It outlives a closed or refused stream, so the
    // channel's one sender can move on to the next.
    std::shared_ptr<CaptureState> m_capture_state;
    std::unique_ptr<InputStream> m_stream;
    MonotonicNanoseconds m_stream_started = never;
    ActivityTimes m_activity_times;
    SilenceTracker m_tracker;
    std::shared_ptr<bool> m_silent = std::make_shared<bool>(false);
    bool m_recovering = false;
    MonotonicNanoseconds m_last_attempt = never;
    std::unique_ptr<shell::RepeatingTimer> m_timer;
};

}  // namespace recording
