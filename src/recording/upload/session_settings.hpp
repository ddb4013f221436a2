#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/transport/trust_roots.hpp"
#include "recording/websocket/connection.hpp"
#include "support/result.hpp"

namespace recording::upload {

// The proxies the desktop's settings name for a WebSocket address, best first ("direct://",
// "http://host:port", ...), or why they cannot be read. Asked with the address's scheme,
// host and port alone ("wss://clinic.example:443"). Called on the recording thread.
using ProxyFinder = std::function<support::Result<std::vector<std::string>>(std::string_view url)>;

// Everything about a session that is not the recording itself. The defaults are the
// production values; tests shorten the limits and bring their own certificate authority.
struct SessionSettings {
    transport::TrustRoots trust_roots;                     // Trusted for "wss".
    ProxyFinder proxies;                                   // None: always direct.
    std::chrono::milliseconds recording_limit{3'600'000};  // From the start message.
    std::chrono::milliseconds confirm_limit{60'000};       // Once the end message is out.
    // The clinician is told of a service not heard for 5 s, and until the recording's audio
    // has ended 3 minutes without a byte from it end the session; the audio waits in the
    // connection's queue meanwhile (3 minutes are about 6 MB). Once the audio has ended, the
    // upload's stop wait bounds a silent service instead.
    websocket::LivenessCheck liveness;
    // The kernel's limit on unacknowledged data lies beyond the silence rule, so the rule
    // decides.
    websocket::ClientLimits client;
};

// The production settings: the built-in public roots with the system's store, and the
// default limits. Direct connections until the caller adds the desktop's proxies.
SessionSettings default_session_settings();

}  // namespace recording::upload
