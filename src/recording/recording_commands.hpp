#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "recording/capture/audio_capture.hpp"
#include "recording/recording_types.hpp"
#include "shell/invocation.hpp"
#include "support/result.hpp"

namespace recording {

// The body of the recording thread: the upload session.
using SessionBody = std::function<SessionResult(SessionParams)>;

// The join handle of one recording thread. Dropping it without join() lets the thread go:
// nothing waits for it and its result is discarded.
class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    ~JoinHandle();

    // Starts the thread; a thread that cannot be created ends the process.
    static JoinHandle spawn(const SessionBody& body, SessionParams params);

    bool joinable() const { return m_thread.joinable(); }
    // Waits for the body to return. "录音线程异常" when it ended without a result.
    SessionResult join();

private:
    struct Slot {
        std::optional<SessionResult> result;
    };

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

    RecordingHandle(std::unique_ptr<InputStream> stream, Sender<StopRequest> sender,
                    JoinHandle handle, std::stop_source cancel_source);
    RecordingHandle(RecordingHandle&&) noexcept = default;
    RecordingHandle& operator=(RecordingHandle&&) = delete;
    RecordingHandle(const RecordingHandle&) = delete;
    RecordingHandle& operator=(const RecordingHandle&) = delete;
    ~RecordingHandle();
};

// The shell-managed state of the recording commands; used on the event-loop thread only.
struct RecordingState {
    std::mutex lock;
    std::optional<RecordingHandle> current_recording;
};

// What the commands reach outside themselves; tests substitute both.
struct RecordingServices {
    AudioCaptureLayer& capture;
    SessionBody session_body;
};

// Answers the call and gives true for resize_window, start_recording and stop_recording;
// gives false, answering nothing, for any other name.
bool dispatch_command(shell::Invocation& invocation, RecordingServices& services);
shell::CommandHandler make_command_handler(RecordingServices services);

support::Result<std::nullptr_t> resize_window(shell::Invocation& invocation);
support::Result<std::nullptr_t> start_recording(shell::Invocation& invocation,
                                                RecordingServices& services);
support::Result<RecordingOutcome> stop_recording(shell::Invocation& invocation);

support::Result<RecordingState*> get_recording_state(const shell::Invocation& invocation,
                                                     std::string_view parameter);
std::string format_open_mic_error(const support::Error& error);

}  // namespace recording
