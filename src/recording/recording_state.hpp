#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recording/capture/capture_activity.hpp"
#include "recording/join_handle.hpp"
#include "recording/journal_recorder.hpp"
#include "recording/kept/upload_queue.hpp"
#include "recording/kept_recordings.hpp"
#include "recording/microphone_watch.hpp"
#include "recording/recording_types.hpp"
#include "shell/event_loop.hpp"
#include "shell/invocation.hpp"
#include "support/result.hpp"

namespace recording {

// The live upload of a recording: the session that streams the journal's audio to the
// service as it is written. It starts when the page hands over the session's address.
struct LiveUpload {
    // What the session will read, until its address comes; nothing once it started or was
    // given up.
    std::optional<upload::UploadParams> waiting;
    JoinHandle join_handle;
    std::stop_source cancel;
    // The session's result, once it has been collected.
    std::optional<SessionResult> result;
    // Why the live upload gave up, while the recording goes on into its journal.
    std::optional<std::string> failure;

    // Whether a session runs and has not ended yet.
    bool running() const { return join_handle.joinable() && !result; }
};

// A running microphone recording. Fields are released in this order: capture first, then its
// journal (kept, without an End record, when the recording is released without a stop),
// then the live upload, which is asked to end quietly through `cancel`.
struct RecordingHandle {
    std::unique_ptr<WatchedMicrophone> microphone;
    std::unique_ptr<JournalRecorder> journal;
    LiveUpload live;
    // Tells this recording's notices apart from those of earlier recordings.
    std::uint64_t number = 0;
    // Its journal's id.
    std::string journal_id;
    // When capture started, on the services' clock: a page loaded later shows the time since.
    MonotonicNanoseconds started_at = 0;
    // Whether its microphone is not heard now; null for a stream that is not watched.
    std::shared_ptr<const bool> microphone_silent;
    // Whether its session waits for a service that does not answer, as last told to the page.
    bool network_stalled = false;
    // Why its journal cannot be written, while it cannot.
    std::optional<std::string> journal_failure;
    // The recording reached its time limit and capture has ended; the page stops it.
    bool ended_by_itself = false;
    std::unique_ptr<shell::RepeatingTimer> limit_timer;

    RecordingHandle() = default;
    RecordingHandle(RecordingHandle&&) noexcept = default;
    RecordingHandle& operator=(RecordingHandle&&) = delete;
    RecordingHandle(const RecordingHandle&) = delete;
    RecordingHandle& operator=(const RecordingHandle&) = delete;
    ~RecordingHandle();
};

// A recording whose stop_recording waits for its live upload's result and then for its
// journal to be left (deleted once confirmed, kept otherwise). The calls are answered from
// the event loop then: the stop itself first, then any that joined it later (a reloaded page,
// an exit that waits for the stop).
struct StoppingRecording {
    explicit StoppingRecording(RecordingHandle stopped) : handle(std::move(stopped)) {}

    RecordingHandle handle;
    std::uint64_t duration_seconds = 0;
    std::vector<shell::Responder> responders;
};

// What the page handed over for a recording whose microphone still opens.
struct PendingAttach {
    std::optional<std::string> ws_url;
    std::optional<std::string> failure;
};

// A start_recording whose microphone is still being opened on its worker; the call is
// answered from the event loop once the stream runs or has failed.
struct StartingRecording {
    std::unique_ptr<WatchedMicrophone> microphone;
    Receiver<AudioChunk> audio_receiver;
    kept::Account account;
    std::optional<PendingAttach> attach;
    shell::Responder responder;
};

// The shell-managed state of the recording commands. Only the event-loop thread touches it:
// the commands run there, the recording threads and capture workers post their news to it,
// and what it holds (streams, responders) may only be released or answered there. `lock` is
// taken around each look and change all the same; it is never contended and never held
// across a wait.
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
    // The kept recordings, made at the first command that needs them.
    std::unique_ptr<KeptRecordings> kept;
};

// Takes the state's lock; a lock that cannot be taken ends the process.
std::unique_lock<std::mutex> take_lock(RecordingState& state);

support::Result<RecordingState*> get_recording_state(const shell::Invocation& invocation,
                                                     std::string_view parameter);

}  // namespace recording
