#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "recording/websocket/liveness_watch.hpp"
#include "support/result.hpp"

namespace recording::websocket {

// Bounds on the steps that the service could otherwise stall for ever, and how TCP itself
// treats a path that loses packets.
struct ClientLimits {
    std::chrono::milliseconds connect{10'000};  // Name resolution and TCP connect.
    std::chrono::milliseconds tls_handshake{10'000};
    std::chrono::milliseconds opening_handshake{10'000};  // Per attempt, redirects included.
    std::chrono::milliseconds close{10'000};              // Until the close frame is out.
    // The longest pause between TCP's retransmissions, where the kernel can cap it. Zero
    // leaves the kernel's own back-off (up to two minutes), and recovery after an outage can
    // lag by as much.
    std::chrono::milliseconds retransmission_cap{3'000};
    // How long unacknowledged data may wait before the kernel ends the connection. With the
    // cap above, the kernel's retry count would otherwise end it within about 40 s.
    std::chrono::milliseconds unacknowledged_limit{200'000};
};

enum class MessageKind { Text, Binary };

struct IncomingMessage {
    MessageKind kind = MessageKind::Text;
    std::string payload;
};

// The wait ended without a complete message: its deadline passed, wake() was called, the
// service's answering changed (see stalled()) or the queue was all written. Any partial
// message stays buffered.
struct NoMessage {};

using ReadResult = std::variant<IncomingMessage, NoMessage, support::Error>;

// An open WebSocket client connection. One thread drives it; only wake() may be called from
// others. Its handlers run only inside wait_for_message(): writes go out, pings are answered
// and the service's close frame is replied to there. Destroying it closes the socket without
// a close frame.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // Queues one unfragmented, masked message behind those queued before; never blocks. The
    // queue is written in order, one message in flight at a time.
    virtual void queue_text(std::string text) = 0;
    virtual void queue_binary(std::vector<std::uint8_t> bytes) = 0;
    // Why a write failed, once one has; nothing more is written then.
    virtual std::optional<support::Error> write_failure() const = 0;
    // Whether every queued message has been written to the socket. What the kernel does
    // with it afterwards is not known here: the service's answer tells.
    virtual bool all_written() const = 0;

    // Sleeps until the next text or binary message arrives (control frames are handled
    // inside), the deadline passes, wake() is called, the service's answering changes, or
    // everything queued has been written.
    virtual ReadResult wait_for_message(std::chrono::steady_clock::time_point deadline) = 0;
    // Ends the wait under way, or the next one, at once. Thread-safe.
    virtual void wake() = 0;
    // Starts checking that the service still answers, from now on, or changes the check under
    // way (what was heard and written when stays counted); nullopt stops it. A connection
    // that failed the check is cut: waits fail and close() sends nothing.
    virtual void watch_liveness(std::optional<LivenessCheck> check) = 0;
    // Whether the service has not answered for the check's stall time, as of the last wait.
    virtual bool stalled() const = 0;

    // Sends a close frame without status after the message being written, dropping the
    // rest of the queue, and does not wait for the service's reply.
    virtual void close() = 0;
};

}  // namespace recording::websocket
