#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "recording/transport/proxy_address.hpp"
#include "recording/transport/trust_roots.hpp"
#include "recording/websocket/connection.hpp"
#include "support/result.hpp"

namespace recording::websocket {

// Connects to a "ws" or "wss" address, directly or through the first of the proxies that
// carries the connection (none: direct): resolves, connects, runs TLS against the given
// roots, performs the opening handshake and follows up to three redirects, through the same
// proxies. Error texts are the user-facing ones and may contain the
// address: redact them before showing.
support::Result<std::unique_ptr<WebSocketConnection>> connect_websocket(
    std::string_view url, const transport::TrustRoots& trust_roots, const ClientLimits& limits,
    const std::vector<transport::ProxyAddress>& proxies = {});

}  // namespace recording::websocket
