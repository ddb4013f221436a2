#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "recording/capture/audio_capture.hpp"
#include "recording/capture/capture_activity.hpp"
#include "recording/capture/capture_pipeline.hpp"
#include "recording/capture/capture_worker.hpp"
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
// A stream whose close has not returned by then is given up on, and its worker with it: the
// sound system hangs, and the next open needs a thread that is not stuck behind it.
inline constexpr std::chrono::nanoseconds close_limit = std::chrono::seconds(1);
// How long the first open of a recording may take before start_recording is refused. A later
// open is given up on when the next one is due.
inline constexpr std::chrono::nanoseconds first_open_limit = std::chrono::seconds(5);

// How many workers of one microphone may be left stuck in the sound system at once, in an open
// or a close; beyond that the one under way is waited for rather than given up, so a long hang
// does not pile up threads.
inline constexpr int stuck_worker_limit = 4;

// The rejection of a stream the capture layer could not build: "打开麦克风失败: {}".
std::string format_open_mic_error(const support::Error& error);

// What a watched microphone reaches outside itself. The capture layer and the event loop
// must outlive every capture worker, which may end long after the microphone.
struct MicrophoneServices {
    AudioCaptureLayer& capture;
    shell::EventLoop& event_loop;
    shell::Window& window;
    MonotonicClock clock = &steady_clock_now;
};

// Runs on the event loop with the first stream's outcome: success once it runs, or the text
// that start_recording answers. It may destroy the microphone.
using MicrophoneOpened = std::function<void(support::Status)>;

// The default microphone of one recording, streaming into one audio channel. Every call that
// may wait on the sound system runs on a capture worker of its own, so nothing here waits.
// Once the first stream runs it tells the page whether anything is heard, and when the stream
// fails or stops delivering it closes it and opens the default microphone again, every
// `reopen_interval` until one delivers, into the same channel. A close that hangs retires the
// stream: nothing of it reaches the channel any more. The chunks keep the rate the recording
// started with, whatever the new device's rate and channels. Event-loop thread only.
class WatchedMicrophone {
public:
    // Starts finding, opening and starting the default microphone on a worker and returns at
    // once; `on_opened` follows on the event loop.
    static std::unique_ptr<WatchedMicrophone> open(const MicrophoneServices& services,
                                                   Sender<AudioChunk> audio_sender,
                                                   MicrophoneOpened on_opened);

    WatchedMicrophone(const WatchedMicrophone&) = delete;
    WatchedMicrophone& operator=(const WatchedMicrophone&) = delete;
    // Never waits: the channel closes at once, the stream closes later on its worker.
    ~WatchedMicrophone();

    // Whether the microphone is judged not heard now, as last told to the page. It outlives
    // the microphone, so a page loaded later can still be told. Event-loop thread only.
    std::shared_ptr<const bool> silence() const { return m_silent; }

    // One open of the default microphone, shared with the worker that carries it out.
    struct Attempt;

private:
    WatchedMicrophone(const MicrophoneServices& services, Sender<AudioChunk> audio_sender);

    void tick();
    void watch(MonotonicNanoseconds now);
    void reopen(MonotonicNanoseconds now);
    void post_attempt(MonotonicNanoseconds now);
    void attempt_done(const std::shared_ptr<Attempt>& attempt);
    void give_up_attempt();
    void close_on_worker(std::unique_ptr<InputStream> stream, MonotonicNanoseconds now);
    // Whether one more worker may be left stuck behind.
    bool may_leave_worker() const;
    void retire_worker();

    MicrophoneServices m_services;
    // Cleared when the microphone goes, so that news from a worker finds nobody.
    std::shared_ptr<WatchedMicrophone*> m_self;
    std::shared_ptr<AudioOutlet> m_outlet;
    std::shared_ptr<CaptureActivity> m_activity;
    std::unique_ptr<CaptureWorker> m_worker;
    // Workers retired while still busy, until their last job returns.
    std::shared_ptr<std::atomic<int>> m_stuck_workers = std::make_shared<std::atomic<int>>(0);
    MicrophoneOpened m_on_opened;
    // The recording's chunk rate, fixed by its first stream; 0 until then.
    std::uint32_t m_recording_rate = 0;
    std::uint64_t m_streams_tried = 0;
    std::shared_ptr<Attempt> m_attempt;
    std::unique_ptr<InputStream> m_stream;
    MonotonicNanoseconds m_stream_started = never;
    // The last close handed to the worker, until it has returned or was given up on.
    std::shared_ptr<std::atomic<bool>> m_close_done;
    MonotonicNanoseconds m_close_posted = never;
    ActivityTimes m_activity_times;
    SilenceTracker m_tracker;
    std::shared_ptr<bool> m_silent = std::make_shared<bool>(false);
    bool m_recovering = false;
    MonotonicNanoseconds m_last_attempt = never;
    std::unique_ptr<shell::RepeatingTimer> m_timer;
};

}  // namespace recording
