#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recording/capture/audio_capture.hpp"
#include "recording/capture/capture_activity.hpp"
#include "recording/recording_types.hpp"
#include "shell/invocation.hpp"
#include "support/result.hpp"

namespace recording {

// The body of the recording thread: the upload session.
using SessionBody = std::function<SessionResult(SessionParams)>;

// Runs on the recording thread right after the session body has returned. It must not wait:
// it only hands the news to the event loop.
using SessionEndNotice = std::function<void()>;

// The join handle of one recording thread. Dropping it without join() lets the thread go:
// nothing waits for it, its result is discarded and its end notice no longer runs.
class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    ~JoinHandle();

    // Starts the thread; a thread that cannot be created ends the process.
    static JoinHandle spawn(const SessionBody& body, SessionParams params, SessionEndNotice on_end);

    bool joinable() const { return m_thread.joinable(); }
    // True once the session body has returned: join() then only reaps the thread. Thread-safe.
    bool finished() const;
    // Waits for the body to return. "录音线程异常" when it ended without a result.
    SessionResult join();

private:
    struct Slot {
        std::mutex mutex;
        bool finished = false;
        std::optional<SessionResult> result;
        SessionEndNotice on_end;
    };

    void let_go();

    std::thread m_thread;
    std::shared_ptr<Slot> m_slot;
};

// A running microphone recording. Fields are released in this order; releasing the handle
// without stop_recording also asks the session to end quietly through `cancel`.
struct RecordingHandle {
    std::unique_ptr<InputStream> input_stream;
    Sender<StopRequest> stop_sender;
    JoinHandle join_handle;
    std::stop_source cancel;
    // Tells this recording's end notice apart from those of earlier recordings.
    std::uint64_t number = 0;
    // When capture started, on the services' clock: a page loaded later shows the time since.
    MonotonicNanoseconds started_at = 0;
    // Whether its microphone is not heard now; null for a stream that is not watched.
    std::shared_ptr<const bool> microphone_silent;

    RecordingHandle(std::unique_ptr<InputStream> stream, Sender<StopRequest> sender,
                    JoinHandle handle, std::stop_source cancel_source, std::uint64_t number);
    RecordingHandle(RecordingHandle&&) noexcept = default;
    RecordingHandle& operator=(RecordingHandle&&) = delete;
    RecordingHandle(const RecordingHandle&) = delete;
    RecordingHandle& operator=(const RecordingHandle&) = delete;
    ~RecordingHandle();
};

// A recording whose stop_recording waits for the session to end. The calls are answered from
// the event loop once the recording thread reports the end: the stop itself first, then any
// that joined it later (a reloaded page, an exit that waits for the stop).
struct StoppingRecording {
    RecordingHandle handle;
    std::vector<shell::Responder> responders;
};

// The shell-managed state of the recording commands; used on the event-loop thread only.
struct RecordingState {
    std::mutex lock;
    std::optional<RecordingHandle> current_recording;
    // Still a recording in progress for start_recording, but no longer one to stop.
    std::optional<StoppingRecording> stopping_recording;
    std::uint64_t recordings_started = 0;
};

// Dispatched on the page of the recording's window when its session ends by itself while the
// recording is still held: the page then stops it to collect the outcome.
inline constexpr const char* recording_ended_event = "tessam-recorder:recording-ended";

// What the commands reach outside themselves; tests substitute both.
struct RecordingServices {
    AudioCaptureLayer& capture;
    SessionBody session_body;
    // The time by which the microphone is judged and a recording's elapsed time counted.
    MonotonicClock clock = &steady_clock_now;
};

// Answers the call and gives true for resize_window, start_recording, stop_recording and
// recording_status; gives false, answering nothing, for any other name.
bool dispatch_command(shell::Invocation& invocation, RecordingServices& services);
shell::CommandHandler make_command_handler(RecordingServices services);

support::Result<std::nullptr_t> resize_window(shell::Invocation& invocation);
support::Result<std::nullptr_t> start_recording(shell::Invocation& invocation,
                                                RecordingServices& services);
// Answers the call at once when it is refused or the session has already ended; otherwise
// keeps the call's responder and answers from the event loop once the session has ended.
// While an earlier stop still waits for its session, the call waits with it for the same
// outcome: a page loaded meanwhile collects the stop its predecessor started.
void stop_recording(shell::Invocation& invocation);
// Runs on the event-loop thread when the session of recording `number` has ended.
void on_session_ended(RecordingState& state, shell::Window& window, std::uint64_t number);

// Takes the state's lock; a lock that cannot be taken ends the process.
std::unique_lock<std::mutex> take_lock(RecordingState& state);

support::Result<RecordingState*> get_recording_state(const shell::Invocation& invocation,
                                                     std::string_view parameter);
std::string format_open_mic_error(const support::Error& error);

}  // namespace recording
