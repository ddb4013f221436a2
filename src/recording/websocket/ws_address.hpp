#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "recording/transport/service_endpoint.hpp"
#include "support/result.hpp"

namespace recording::websocket {

enum class Transport { Plain, Tls };

// A WebSocket address split into what the connect needs.
struct WsAddress {
    std::string text;  // The address as given, for error texts (redact before showing).
    Transport transport = Transport::Plain;
    std::string host;         // For resolution and certificate checks: no brackets.
    std::uint16_t port = 0;   // The address's own port, else 80 or 443.
    std::string host_header;  // Host as written, with the port only when the address names one.
    std::string target;       // Path and query; "/" when the path is empty.
    bool host_is_ip_literal = false;
};

// Parses a "ws" or "wss" address. Failures carry the user-facing text: "HTTP format error: ..."
// for text that is no URI, "URL error: ..." for an address that cannot be used.
support::Result<WsAddress> parse_ws_address(std::string_view text);

// Where the transport connects, the address shown without the login token.
transport::ServiceEndpoint service_endpoint(const WsAddress& address);

// The scheme, host and port alone, "wss://clinic.example:443": what the proxy settings are
// asked. The path and query carry the login token, and automatic proxy settings hand the
// question to a script that may have come from the network.
std::string proxy_question(const WsAddress& address);

// Replaces the value of every access_token query parameter with "***" so that error texts
// never show the login token.
std::string redact_access_token(std::string_view text);

}  // namespace recording::websocket
