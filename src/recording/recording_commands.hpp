#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "recording/capture/audio_capture.hpp"
#include "recording/capture/capture_activity.hpp"
#include "recording/join_handle.hpp"
#include "recording/recording_state.hpp"
#include "shell/invocation.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

namespace recording {

// Dispatched on the page of the recording's window when its session ends by itself while the
// recording is still held: the page then stops it to collect the outcome.
inline constexpr const char* recording_ended_event = "tessam-recorder:recording-ended";

// Dispatched on the recording's page when the service has not answered for a while and
// the audio waits, and when it answers again; only on changes.
inline constexpr const char* network_stalled_event = "tessam-recorder:network-stalled";
inline constexpr const char* network_restored_event = "tessam-recorder:network-restored";

// What the commands reach outside themselves; tests substitute both.
struct RecordingServices {
    AudioCaptureLayer& capture;
    SessionBody session_body;
    // The time by which the microphone is judged and a recording's elapsed time counted.
    MonotonicClock clock = &steady_clock_now;
};

support::Result<std::nullptr_t> start_recording(shell::Invocation& invocation,
                                                RecordingServices& services);
// Answers the call at once when it is refused or the session has already ended; otherwise
// keeps the call's responder and answers from the event loop once the session has ended.
// While an earlier stop still waits for its session, the call waits with it for the same
// outcome: a page loaded meanwhile collects the stop its predecessor started.
void stop_recording(shell::Invocation& invocation);
// When a stop waits for its session, `responder` is answered with that stop's outcome as
// well, and this gives true; otherwise it gives false and leaves `responder` untouched.
// Event-loop thread only.
bool join_pending_stop(RecordingState& state, shell::Responder& responder);
// Runs on the event-loop thread when the session of recording `number` has ended.
void on_session_ended(RecordingState& state, shell::Window& window, std::uint64_t number);
// Runs on the event-loop thread when the session of recording `number` finds the service
// stalled or answering again.
void on_network_changed(RecordingState& state, shell::Window& window, std::uint64_t number,
                        NetworkState network);

}  // namespace recording
