#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "recording/capture/audio_capture.hpp"
#include "recording/capture/capture_activity.hpp"
#include "recording/join_handle.hpp"
#include "recording/journal_recorder.hpp"
#include "recording/kept_recordings.hpp"
#include "recording/recording_state.hpp"
#include "shell/invocation.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

namespace recording {

// Dispatched on the page of the recording's window when the recording reaches its time limit
// and capture has ended: the page then stops it to collect the outcome.
inline constexpr const char* recording_ended_event = "tessam-recorder:recording-ended";

// Dispatched on the recording's page when the service has not answered for a while and
// the audio waits, and when it answers again; only on changes.
inline constexpr const char* network_stalled_event = "tessam-recorder:network-stalled";
inline constexpr const char* network_restored_event = "tessam-recorder:network-restored";

// Dispatched when the live upload has given up while the recording goes on into its journal.
inline constexpr const char* upload_lost_event = "tessam-recorder:upload-lost";
// Dispatched when the recording's journal cannot be written, and when it can again.
inline constexpr const char* journal_failed_event = "tessam-recorder:journal-failed";
inline constexpr const char* journal_restored_event = "tessam-recorder:journal-restored";

// The outcome error of a recording that reached its time limit.
inline constexpr const char* recording_timed_out_text = "录音超时";
// How long a recording may last.
inline constexpr std::chrono::seconds recording_time_limit{3600};

// What the commands reach outside themselves; tests substitute them.
struct RecordingServices {
    AudioCaptureLayer& capture;
    SessionBody session_body;
    // The time by which the microphone is judged and a recording's elapsed time counted.
    MonotonicClock clock = &steady_clock_now;
    // The recordings folder, the journals' key and the later uploads. Without a key nothing
    // is journaled.
    KeptServices kept = {};
};

// Refuses at once while a recording is in progress; otherwise answers from the event loop
// once the microphone runs (null) or could not be opened (its text). From then on every
// chunk goes to the recording's journal, and to its live upload once the page hands over the
// session's address (here, as `wsUrl`, or later through attach_upload). `services` must
// outlive the answer.
void start_recording(shell::Invocation& invocation, RecordingServices& services);
// The live upload's address for the running recording, or why the page could not create its
// session.
void attach_upload(shell::Invocation& invocation, RecordingServices& services);
// Answers the call at once when it is refused; otherwise keeps the call's responder and
// answers from the event loop once the live upload's result is known and the journal has been
// left accordingly. While an earlier stop still waits, the call waits with it for the same
// outcome: a page loaded meanwhile collects the stop its predecessor started.
void stop_recording(shell::Invocation& invocation, RecordingServices& services);
// When a stop waits, `responder` is answered with that stop's outcome as well, and this
// gives true; otherwise it gives false and leaves `responder` untouched. Event-loop thread
// only.
bool join_pending_stop(RecordingState& state, shell::Responder& responder);
// Runs on the event-loop thread when the journal of recording `number` has been left as its
// stop asked: the stop is answered then.
void on_journal_finished(RecordingState& state, std::uint64_t number, JournalLeft left);
// Runs on the event-loop thread when the live upload of recording `number` has ended.
void on_session_ended(RecordingState& state, shell::Window& window, std::uint64_t number);
// Runs on the event-loop thread when the session of recording `number` finds the service
// stalled or answering again.
void on_network_changed(RecordingState& state, shell::Window& window, std::uint64_t number,
                        NetworkState network);

// The kept recordings, made on first use with the call's event loop and window.
KeptRecordings& kept_recordings(RecordingState& state, shell::Invocation& invocation,
                                RecordingServices& services);

}  // namespace recording
