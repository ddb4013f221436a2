#pragma once

#include "recording/capture/capture_activity.hpp"
#include "shell/invocation.hpp"

namespace recording {

// Answers what the native side holds, for a page that has just been loaded:
//   {"state":"idle"}
//   {"state":"starting"}                             a start still opens the microphone
//   {"state":"recording","elapsed_seconds":12}       elapsed since capture started
//   {"state":"recording","elapsed_seconds":12,"ended":true}
//                                                    it reached its time limit meanwhile
//   {"state":"stopping"}                             a stop waits for its session to end
//   {"state":"stopped","outcome":{...}}              what the last stop answered, handed out
//   {"state":"stopped","error":"..."}                once (see RecordingState::last_outcome)
// "microphone_silent":true while its microphone is not heard, and "network_stalled":true
// (recording or stopping) while its audio waits for a service that does not answer;
// "upload_failure":"..." once its live upload has given up (the recording goes on into its
// journal), "journal_failure":"..." while its journal cannot be written.
// Elapsed time is counted on `clock`. Event-loop thread only.
void answer_recording_status(shell::Invocation& invocation, const MonotonicClock& clock);

}  // namespace recording
