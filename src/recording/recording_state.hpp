#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "recording/capture/capture_activity.hpp"
#include "recording/join_handle.hpp"
#include "recording/microphone_watch.hpp"
#include "recording/recording_types.hpp"
#include "shell/invocation.hpp"
#include "support/result.hpp"

namespace recording {

// A running microphone recording. Fields are released in this order; releasing the handle
// without stop_recording also asks the session to end quietly through `cancel`.
struct RecordingHandle {
    std::unique_ptr<WatchedMicrophone> microphone;
    Sender<StopRequest> stop_sender;
    JoinHandle join_handle;
    std::stop_source cancel;
    // Tells this recording's end notice apart from those of earlier recordings.
    std::uint64_t number = 0;
    // When capture started, on the services' clock: a page loaded later shows the time since.
    MonotonicNanoseconds started_at = 0;
    // Whether its microphone is not heard now; null for a stream that is not watched.
    std::shared_ptr<const bool> microphone_silent;
    // Whether its session waits for a service that does not answer, as last told to the page.
    bool network_stalled = false;

    RecordingHandle(std::unique_ptr<WatchedMicrophone> watched, Sender<StopRequest> sender,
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

// A start_recording whose microphone is still being opened on its worker; the call is
// answered from the event loop once the stream runs or has failed.
struct StartingRecording {
    std::unique_ptr<WatchedMicrophone> microphone;
    Sender<StopRequest> stop_sender;
    SessionParams session_params;
    shell::Responder responder;
};

// The shell-managed state of the recording commands; used on the event-loop thread only.
struct RecordingState {
    std::mutex lock;
    std::optional<RecordingHandle> current_recording;
    // Still a recording in progress for start_recording, but no longer one to stop.
    std::optional<StoppingRecording> stopping_recording;
    // Not yet a recording, but already one in progress for start_recording.
    std::optional<StartingRecording> starting_recording;
    // What the last stop answered, for a page loaded after the one that stopped: that page may
    // have died before it showed the answer, and nothing tells whether it did. Held after every
    // stop until recording_status hands it out, once, or the next start_recording drops it (a
    // page that presses start has moved on).
    std::optional<SessionResult> last_outcome;
    std::uint64_t recordings_started = 0;
};

// Takes the state's lock; a lock that cannot be taken ends the process.
std::unique_lock<std::mutex> take_lock(RecordingState& state);

support::Result<RecordingState*> get_recording_state(const shell::Invocation& invocation,
                                                     std::string_view parameter);

}  // namespace recording
