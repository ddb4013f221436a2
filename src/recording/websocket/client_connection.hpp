#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>

#include "recording/transport/client_streams.hpp"
#include "recording/transport/proxy_address.hpp"
#include "recording/websocket/connection.hpp"
#include "recording/websocket/handover_stream.hpp"
#include "recording/websocket/liveness_watch.hpp"
#include "recording/websocket/opening_handshake.hpp"

namespace recording::websocket {

// A plain connection needs no TLS context at all.
struct NoTlsContext {};

// The connection over one transport: it owns the session's I/O context and runs its handlers
// on the calling thread while a step or a read waits.
template <class Stream>
class ClientConnection final : public WebSocketConnection {
public:
    static constexpr bool uses_tls = std::is_same_v<Stream, transport::TlsStream>;
    using TlsContext = std::conditional_t<uses_tls, boost::asio::ssl::context, NoTlsContext>;

    // The roots are used by TLS connections only.
    ClientConnection(X509_STORE* trust_roots, const ClientLimits& limits);
    ~ClientConnection() override;

    // Connects, directly or through the first proxy that carries it, runs TLS and the opening
    // handshake; on Opened the connection is ready.
    HandshakeOutcome open(const WsAddress& address, const UpgradeRequest& request,
                          const std::string& key,
                          const std::vector<transport::ProxyAddress>& proxies);

    void queue_text(std::string text) override;
    void queue_binary(std::vector<std::uint8_t> bytes) override;
    std::optional<support::Error> write_failure() const override { return m_write_failure; }
    bool all_written() const override { return m_queue.empty() && !m_writing; }
    ReadResult wait_for_message(transport::SteadyClock::time_point deadline) override;
    void wake() override;
    void watch_liveness(std::optional<LivenessCheck> check) override;
    bool stalled() const override { return m_liveness && m_liveness->stalled(); }
    void close() override;

private:
    using WebSocket = boost::beast::websocket::stream<HandoverStream<Stream>, false>;

    static TlsContext make_context(X509_STORE* trust_roots);
    WebSocket make_websocket();
    Stream& transport() { return m_websocket.next_layer().next_layer(); }
    transport::TcpStream& tcp() { return transport::tcp_of(transport()); }

    template <class Predicate>
    void cut(Predicate done);
    void hand_over(const WsAddress& address, std::string leftover_frames);
    void queue(MessageKind kind, std::vector<std::uint8_t> bytes);
    void write_next();
    void on_write(boost::beast::error_code error);
    ConnectionProgress progress();
    bool service_still_answers();
    void start_read();
    ReadResult take_message();

    boost::asio::io_context m_io{1};
    [[no_unique_address]] TlsContext m_tls_context;
    WebSocket m_websocket;
    ClientLimits m_limits;

    boost::beast::flat_buffer m_read_buffer;
    bool m_read_pending = false;
    bool m_read_done = false;
    bool m_woken = false;
    boost::beast::error_code m_read_error;
    std::optional<std::string> m_failure;

    struct Outgoing {
        MessageKind kind;
        std::vector<std::uint8_t> bytes;
    };
    // The front message is the one in flight while m_writing holds.
    std::deque<Outgoing> m_queue;
    bool m_writing = false;
    std::optional<support::Error> m_write_failure;
    bool m_close_done = false;

    bool m_peer_closed = false;
    bool m_cut = false;

    std::optional<LivenessWatch> m_liveness;
    bool m_ping_pending = false;
};

extern template class ClientConnection<transport::TcpStream>;
extern template class ClientConnection<transport::TlsStream>;

}  // namespace recording::websocket
