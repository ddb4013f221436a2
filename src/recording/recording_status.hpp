#pragma once

#include "recording/recording_commands.hpp"
#include "shell/invocation.hpp"

namespace recording {

// Answers what the native side holds, for a page that has just been loaded:
//   {"state":"idle"}
//   {"state":"recording","elapsed_seconds":12}       elapsed since capture started
//   {"state":"recording","elapsed_seconds":12,"ended":true}
//                                                    its session ended by itself meanwhile
//   {"state":"stopping"}                             a stop waits for its session to end
// Event-loop thread only.
void answer_recording_status(shell::Invocation& invocation, RecordingServices& services);

// When a stop waits for its session, `responder` is answered with that stop's outcome as
// well, and this gives true; otherwise it gives false and leaves `responder` untouched.
// Event-loop thread only.
bool join_pending_stop(RecordingState& state, shell::Responder& responder);

}  // namespace recording
