#pragma once

#include <chrono>
#include <string>

#include "recording/recording_types.hpp"
#include "recording/session/trust_roots.hpp"
#include "recording/session/websocket_client.hpp"

namespace recording::session {

// Everything about a session that is not the recording itself. The defaults are the
// production values; tests shorten the limits and bring their own certificate authority.
struct SessionSettings {
    TrustRoots trust_roots;                                // Trusted for "wss".
    std::chrono::milliseconds read_timeout{50};            // Longest wait of one read.
    std::chrono::milliseconds pause{5};                    // Slept after a read without a message.
    std::chrono::milliseconds recording_limit{3'600'000};  // From the start message.
    std::chrono::milliseconds confirm_limit{60'000};       // Once the end message is out.
    // Until the end message is out, the clinician is told of a service not heard for 5 s,
    // and 3 minutes without a byte from it end the session; the audio waits in the
    // connection's queue meanwhile (3 minutes are about 6 MB).
    LivenessCheck liveness;
    // The kernel's limit on unacknowledged data lies beyond the silence rule, so the rule
    // decides.
    ClientLimits client;
};

// The production settings: the built-in public roots and the default limits.
SessionSettings default_session_settings();

// The whole upload session: connect, start, stream the audio once the service is ready, end
// on the StopRequest after all queued audio and wait for the confirmation. Blocks its thread for
// the session's life; returns once the connection is closed and both receivers are released.
SessionResult run_realtime_session(SessionParams params, const SessionSettings& settings);

}  // namespace recording::session

namespace recording {

// The body of the recording thread: the session with the production settings. Never throws.
SessionResult recording_thread_main(SessionParams params);

}  // namespace recording
