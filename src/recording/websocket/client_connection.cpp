#include "recording/websocket/client_connection.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "recording/transport/service_route.hpp"
#include "recording/transport/tcp_tuning.hpp"
#include "recording/transport/transport_connect.hpp"
#include "recording/transport/transport_errors.hpp"
#include "recording/websocket/client_errors.hpp"
#include "recording/websocket/limits.hpp"

namespace recording::websocket {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Time given to operations that were cut short to deliver their aborted completions.
constexpr std::chrono::seconds abort_grace{1};

std::string timed_out_text() {
    return describe_connection_failure(transport::TransportError::timed_out);
}

}  // namespace

template <class Stream>
ClientConnection<Stream>::ClientConnection(X509_STORE* trust_roots, const ClientLimits& limits)
    : m_tls_context(make_context(trust_roots)), m_websocket(make_websocket()), m_limits(limits) {}

template <class Stream>
ClientConnection<Stream>::~ClientConnection() {
    beast::error_code ignored;
    tcp().socket().close(ignored);
    // Let the cut operations complete while the members they refer to still exist.
    m_io.restart();
    m_io.poll();
}

template <class Stream>
auto ClientConnection<Stream>::make_context(X509_STORE* trust_roots) -> TlsContext {
    if constexpr (uses_tls) {
        return transport::make_tls_context(trust_roots);
    } else {
        return NoTlsContext{};
    }
}

template <class Stream>
auto ClientConnection<Stream>::make_websocket() -> WebSocket {
    if constexpr (uses_tls) {
        return WebSocket(max_incoming_frame_bytes, m_io, m_tls_context);
    } else {
        return WebSocket(max_incoming_frame_bytes, m_io);
    }
}

template <class Stream>
HandshakeOutcome ClientConnection<Stream>::open(
    const WsAddress& address, const UpgradeRequest& request, const std::string& key,
    const std::vector<transport::ProxyAddress>& proxies) {
    // The proxy's answer is held to the time the service has for its own.
    if (auto status =
            transport::connect_service_route(m_io, tcp(), service_endpoint(address), proxies,
                                             {m_limits.connect, m_limits.opening_handshake});
        !status)
        return status.error();
    // The connection works without the tuning, only recovers more slowly after an outage.
    (void)transport::tune_for_outages(tcp(),
                                      {m_limits.retransmission_cap, m_limits.unacknowledged_limit});
    if constexpr (uses_tls) {
        if (auto status = transport::tls_handshake(m_io, transport(), service_endpoint(address),
                                                   m_limits.tls_handshake);
            !status)
            return status.error();
    }
    HandshakeOutcome outcome =
        opening_handshake(m_io, transport(), request, key, m_limits.opening_handshake);
    if (auto* opened = std::get_if<Opened>(&outcome))
        hand_over(address, std::move(opened->leftover_frames));
    return outcome;
}

template <class Stream>
void ClientConnection<Stream>::hand_over(const WsAddress& address, std::string leftover_frames) {
    m_websocket.read_message_max(max_incoming_message_bytes);
    // One message, one frame.
    m_websocket.auto_fragment(false);
    m_websocket.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                           websocket::stream_base::none(), false});
    m_websocket.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) m_peer_closed = true;
    });
    m_websocket.next_layer().begin_handover(std::move(leftover_frames));
    beast::error_code error;
    m_websocket.handshake(address.host_header, address.target, error);
    m_websocket.next_layer().end_handover();
    // Our own answer cannot fail Beast's checks; if it ever did, the layer is unusable.
    if (error) throw boost::system::system_error(error, "WebSocket take-over");
}

// Ends a step that overran its time limit: closing the socket aborts every operation.
template <class Stream>
template <class Predicate>
void ClientConnection<Stream>::cut(Predicate done) {
    m_cut = true;
    beast::error_code ignored;
    tcp().socket().close(ignored);
    transport::run_until(m_io, done, transport::SteadyClock::now() + abort_grace);
}

template <class Stream>
void ClientConnection<Stream>::queue_text(std::string text) {
    queue(MessageKind::Text, std::vector<std::uint8_t>(text.begin(), text.end()));
}

template <class Stream>
void ClientConnection<Stream>::queue_binary(std::vector<std::uint8_t> bytes) {
    queue(MessageKind::Binary, std::move(bytes));
}

template <class Stream>
void ClientConnection<Stream>::queue(MessageKind kind, std::vector<std::uint8_t> bytes) {
    if (m_write_failure) return;
    if (m_peer_closed) {
        m_write_failure =
            support::make_error("WebSocket protocol error: Sending after closing is not allowed");
        return;
    }
    m_queue.push_back(Outgoing{kind, std::move(bytes)});
    if (!m_writing) write_next();
}

template <class Stream>
void ClientConnection<Stream>::write_next() {
    if (m_queue.empty() || m_write_failure || m_cut) return;
    const Outgoing& next = m_queue.front();
    m_writing = true;
    m_websocket.text(next.kind == MessageKind::Text);
    m_websocket.async_write(net::buffer(next.bytes),
                            [this](beast::error_code ec, std::size_t) { on_write(ec); });
}

template <class Stream>
void ClientConnection<Stream>::on_write(beast::error_code error) {
    m_writing = false;
    if (!error) {
        m_queue.pop_front();
        return write_next();
    }
    // A connection cut for silence reports that through its reads.
    if (m_cut) return;
    if (m_peer_closed) {
        m_write_failure =
            support::make_error("WebSocket protocol error: Sending after closing is not allowed");
    } else if (error == net::error::operation_aborted && m_read_done && m_read_error) {
        // A write refused because a read already failed reports why the connection broke.
        m_write_failure = support::make_error(describe_connection_failure(m_read_error));
    } else {
        m_write_failure = support::make_error(describe_connection_failure(error));
    }
}

template <class Stream>
ReadResult ClientConnection<Stream>::wait_for_message(transport::SteadyClock::time_point deadline) {
    if (m_failure) return support::make_error(*m_failure);
    if (!m_read_pending) start_read();
    // The caller learns when what it queued has all been written.
    const bool writes_were_pending = !all_written();
    for (;;) {
        if (!m_read_done && !m_woken) {
            auto until = deadline;
            if (m_liveness) until = std::min(until, m_liveness->next_check());
            // Any byte heard or written may change the service's standing: judge it again.
            const ConnectionProgress before = progress();
            if (until > transport::SteadyClock::now()) {
                transport::run_until(
                    m_io, [&] { return m_read_done || m_woken || progress() != before; }, until);
            } else {
                // Out of time already: only what is ready runs.
                if (m_io.stopped()) m_io.restart();
                m_io.poll();
            }
        }
        // Judged on every wait, so a service that talks but takes nothing still shows a stall.
        const bool was_stalled = stalled();
        if (!service_still_answers() && !m_read_done) {
            m_failure = timed_out_text();
            cut([this] { return m_read_done && !m_ping_pending && !m_writing; });
            return support::make_error(*m_failure);
        }
        if (m_read_done) return take_message();
        if (m_woken) {
            m_woken = false;
            return NoMessage{};
        }
        if (stalled() != was_stalled || (writes_were_pending && all_written()) ||
            transport::SteadyClock::now() >= deadline)
            return NoMessage{};
    }
}

template <class Stream>
ReadResult ClientConnection<Stream>::take_message() {
    m_read_pending = false;
    m_read_done = false;
    if (m_read_error) {
        m_failure = describe_connection_failure(m_read_error);
        return support::make_error(*m_failure);
    }
    IncomingMessage message{m_websocket.got_text() ? MessageKind::Text : MessageKind::Binary,
                            beast::buffers_to_string(m_read_buffer.data())};
    m_read_buffer.clear();
    return message;
}

template <class Stream>
void ClientConnection<Stream>::wake() {
    net::post(m_io, [this] { m_woken = true; });
}

template <class Stream>
void ClientConnection<Stream>::start_read() {
    m_read_pending = true;
    m_read_done = false;
    m_websocket.async_read(m_read_buffer, [this](beast::error_code ec, std::size_t) {
        m_read_done = true;
        m_read_error = ec;
    });
}

template <class Stream>
ConnectionProgress ClientConnection<Stream>::progress() {
    return {m_websocket.next_layer().bytes_read(), m_websocket.next_layer().bytes_written(),
            !m_queue.empty()};
}

template <class Stream>
void ClientConnection<Stream>::watch_liveness(std::optional<LivenessCheck> check) {
    if (!check) {
        m_liveness.reset();
    } else if (m_liveness) {
        m_liveness->change_check(*check);
    } else {
        m_liveness.emplace(*check, transport::SteadyClock::now(), progress());
    }
}

template <class Stream>
bool ClientConnection<Stream>::service_still_answers() {
    if (!m_liveness) return true;
    switch (m_liveness->update(progress(), transport::SteadyClock::now())) {
        case LivenessWatch::Verdict::Answering:
            return true;
        case LivenessWatch::Verdict::Gone:
            return false;
        case LivenessWatch::Verdict::SendPing:
            // A ping still queued behind unsent frames asks the same question; Beast takes
            // one ping at a time.
            if (!m_ping_pending && !m_cut) {
                m_ping_pending = true;
                m_websocket.async_ping({}, [this](beast::error_code) { m_ping_pending = false; });
            }
            return true;
    }
    return true;
}

template <class Stream>
void ClientConnection<Stream>::close() {
    if (m_cut || m_write_failure) return;
    // The message in flight stays Beast's to finish; the rest is no longer wanted.
    if (m_writing) {
        m_queue.erase(m_queue.begin() + 1, m_queue.end());
    } else {
        m_queue.clear();
    }
    m_write_failure = support::make_error(
        "WebSocket protocol error: Sending after closing is "
        "not allowed");
    const auto deadline = transport::SteadyClock::now() + m_limits.close;
    transport::run_until(
        m_io, [this] { return !m_writing; }, deadline);
    const std::uint64_t written_before = m_websocket.next_layer().bytes_written();
    m_close_done = false;
    m_websocket.async_close(websocket::close_reason{},
                            [this](beast::error_code) { m_close_done = true; });
    // Wait until the close frame is out, not for the service's reply.
    transport::run_until(
        m_io,
        [&] { return m_close_done || m_websocket.next_layer().bytes_written() > written_before; },
        deadline);
}

template class ClientConnection<transport::TcpStream>;
template class ClientConnection<transport::TlsStream>;

}  // namespace recording::websocket
