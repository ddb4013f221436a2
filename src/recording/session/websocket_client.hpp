#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "recording/session/liveness_watch.hpp"
#include "recording/session/proxy_address.hpp"
#include "recording/session/trust_roots.hpp"
#include "support/result.hpp"

namespace recording::session {

// Bounds on the steps that the service could otherwise stall for ever.
struct ClientLimits {
    std::chrono::milliseconds connect{10'000};  // Name resolution and TCP connect.
    std::chrono::milliseconds tls_handshake{10'000};
    std::chrono::milliseconds opening_handshake{10'000};  // Per attempt, redirects included.
    std::chrono::milliseconds send{10'000};               // One message, or the close frame.
};

enum class MessageKind { Text, Binary };

struct IncomingMessage {
    MessageKind kind = MessageKind::Text;
    std::string payload;
};

// No complete message arrived within the read time-out; any partial one stays buffered.
struct NoMessage {};

using ReadResult = std::variant<IncomingMessage, NoMessage, support::Error>;

// An open WebSocket client connection. Not thread-safe: one thread drives it. Pings are
// answered and the service's close frame is replied to while reads and sends run.
// Destroying it closes the socket without a close frame.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // Writes one unfragmented, masked frame and returns once it is written.
    virtual support::Status send_text(std::string_view text) = 0;
    virtual support::Status send_binary(std::span<const std::uint8_t> bytes) = 0;

    // How long read() waits for a complete message.
    virtual void set_read_timeout(std::chrono::milliseconds timeout) = 0;
    // The next text or binary message; control frames are handled inside.
    virtual ReadResult read() = 0;
    // Starts checking that the service still answers, from now on; nullopt stops it. A
    // connection that failed the check is cut, so close() then sends nothing.
    virtual void watch_liveness(std::optional<LivenessCheck> check) = 0;

    // Sends a close frame without status and does not wait for the service's reply.
    virtual void close() = 0;
};

// Connects to a "ws" or "wss" address, directly or through the proxy: resolves, connects,
// runs TLS against the given roots, performs the opening handshake and follows up to three
// redirects, through the same proxy. Error texts are the user-facing ones and may contain the
// address: redact them before showing.
support::Result<std::unique_ptr<WebSocketConnection>> connect_websocket(
    std::string_view url, const TrustRoots& trust_roots, const ClientLimits& limits,
    const ProxyAddress& proxy = {});

// The Sec-WebSocket-Accept value RFC 6455 derives from a key.
std::string websocket_accept_for(std::string_view key);

}  // namespace recording::session
