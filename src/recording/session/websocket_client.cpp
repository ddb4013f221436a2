/*
 * Opens a WebSocket client connection over plain TCP or TLS and drives it synchronously on a
 * private io_context. Every operation is started asynchronously and then run until it completes or
 * its deadline passes; after the deadline, the socket is closed to abort it. connect_websocket
 * parses the URL, makes one key and one upgrade request, and calls attempt for each address while
 * following redirects. Each attempt builds a Connection that resolves and connects, runs the TLS
 * handshake for wss, sends the upgrade and checks the answer itself, and then hands the socket and
 * any bytes read past the header to Beast. Reads, writes, pings and the close then share that
 * io_context, and a failed read or a cut is remembered so that later calls fail the same way.
 */
#include "recording/session/websocket_client.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "recording/session/client_errors.hpp"
#include "recording/session/handover_stream.hpp"
#include "recording/session/limits.hpp"
#include "recording/session/ws_address.hpp"

namespace recording::session {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using Clock = std::chrono::steady_clock;
using TcpSocket = net::ip::tcp::socket;
using TlsStream = net::ssl::stream<TcpSocket>;

// Redirects that are followed; the first attempt does not count, so at most four connections are
// opened.
constexpr int max_redirects = 3;
// Time given to operations that were cut short to deliver their aborted completions.
constexpr std::chrono::seconds abort_grace{1};

// EVP_EncodeBlock writes a terminating NUL, hence the extra byte, and returns the length without
// it. For example, 16 bytes need 4*6 = 24 characters in a 25-byte buffer, which is then trimmed to
// 24.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data,
                                        static_cast<int>(size));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// Sixteen random bytes, base64-encoded to 24 characters. If the random source fails, the function
// throws instead of sending a predictable key.
std::string make_websocket_key() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes for the WebSocket key");
    return base64(bytes.data(), bytes.size());
}

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

// The casts keep characters above 127 from reaching tolower as negative values, which it does not
// accept.
bool same_letter_ignoring_case(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
}

// The four-iterator form of std::equal also requires equal lengths, so "Upgrade" matches "upgrade"
// but not "upgrades".
bool equals_ignoring_case(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      same_letter_ignoring_case);
}

// Searches a comma-separated header value for one token, trimming spaces and tabs around each
// item. For example, "keep-alive, Upgrade" yields "keep-alive" and "Upgrade", and the second
// matches "upgrade". An empty list holds no token.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (equals_ignoring_case(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// 302 becomes "302 Found", while a code Beast does not know, such as 299, stays a bare number.
std::string status_text(unsigned status) {
    const http::status known = http::int_to_status(status);
    if (known == http::status::unknown) return std::to_string(status);
    return std::to_string(status) + " " + std::string(http::obsolete_reason(known));
}

std::string timed_out_text() {
    return describe_connection_failure(ClientError::timed_out);
}

// The first request is kept and sent unchanged, key included, to every redirect target.
http::request<http::empty_body> make_upgrade_request(const WsAddress& address,
                                                     const std::string& key) {
    http::request<http::empty_body> request;
    request.method(http::verb::get);
    request.target(address.target);
    request.version(11);
    // The request is reused for every redirect target with only its target replaced, so this Host
    // header stays the one of the first address.
    request.insert(http::field::host, address.host_header);
    request.insert(http::field::connection, "Upgrade");
    request.insert(http::field::upgrade, "websocket");
    request.insert(http::field::sec_websocket_version, "13");
    request.insert(http::field::sec_websocket_key, key);
    return request;
}

// Requires TLS 1.2 or newer and a verified peer. With a null store no roots are installed, so no
// certificate chain can be verified.
net::ssl::context make_tls_context(X509_STORE* trust_roots) {
    net::ssl::context context(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_verify_mode(net::ssl::verify_peer);
    // Only the given roots count; the system's certificate store is never loaded.
    if (trust_roots) SSL_CTX_set1_cert_store(context.native_handle(), trust_roots);
    return context;
}

// A plain connection needs no TLS context at all.
struct NoTlsContext {};

// A 3xx answer that named a Location. It keeps the Location as sent and the status text, which is
// reported if too many redirects occur.
struct Redirect {
    std::string location;
    std::string status;
};
// One connection attempt ends as Opened, Redirect or an error.
struct Opened {};
using AttemptOutcome = std::variant<Opened, Redirect, support::Error>;

// One WebSocket connection over Transport: TcpSocket for ws, TlsStream for wss. Each call blocks
// until its step ends or its limit passes, running handlers on the object's own io_context.
template <class Transport>
class Connection final : public WebSocketConnection {
public:
    // Decided at compile time, this flag picks the TLS context type, how the websocket layer is
    // built, what socket() returns and whether open runs a TLS handshake.
    static constexpr bool uses_tls = std::is_same_v<Transport, TlsStream>;
    using TlsContext = std::conditional_t<uses_tls, net::ssl::context, NoTlsContext>;

    // The roots are used by TLS connections only.
    Connection(X509_STORE* trust_roots, const ClientLimits& limits)
        : m_tls_context(make_context(trust_roots)),
          m_websocket(make_websocket()),
          m_limits(limits) {}

    // Closing aborts any read, write or ping still pending. Their handlers capture this, so poll
    // runs them here before the members are destroyed; restart is needed because the context may
    // have stopped for lack of work.
    ~Connection() override {
        beast::error_code ignored;
        socket().close(ignored);
        // Let the cut operations complete while the members they refer to still exist.
        m_io.restart();
        m_io.poll();
    }

    // The order is connect, then TLS for wss, then the opening handshake; the first failure ends
    // the attempt.
    AttemptOutcome open(const WsAddress& address, const http::request<http::empty_body>& request,
                        const std::string& key) {
        if (auto status = connect_socket(address); !status) return status.error();
        if constexpr (uses_tls) {
            if (auto status = tls_handshake(address); !status) return status.error();
        }
        return opening_handshake(address, request, key);
    }

    support::Status send_text(std::string_view text) override {
        return send(net::buffer(text.data(), text.size()), MessageKind::Text);
    }

    support::Status send_binary(std::span<const std::uint8_t> bytes) override {
        return send(net::buffer(bytes.data(), bytes.size()), MessageKind::Binary);
    }

    void set_read_timeout(std::chrono::milliseconds timeout) override { m_read_timeout = timeout; }

    // A read that did not finish within m_read_timeout stays pending, and the next call waits on
    // it again, so no message is lost between calls. Once a read fails or the liveness check gives
    // up, m_failure is kept and every later read returns it without touching the socket.
    ReadResult read() override {
        if (m_failure) return support::make_error(*m_failure);
        if (!m_read_pending) start_read();
        run_until([this] { return m_read_done; }, Clock::now() + m_read_timeout);
        if (!m_read_done) {
            // The cut waits for both the read and any pending ping, since both handlers refer to
            // this object.
            if (!service_still_answers()) {
                m_failure = timed_out_text();
                cut([this] { return m_read_done && !m_ping_pending; });
                return support::make_error(*m_failure);
            }
            return NoMessage{};
        }
        m_read_pending = false;
        m_read_done = false;
        if (m_read_error) {
            m_failure = describe_connection_failure(m_read_error);
            return support::make_error(*m_failure);
        }
        // Text or binary comes from Beast's last read. The buffer is copied out and cleared for
        // the next message.
        IncomingMessage message{m_websocket.got_text() ? MessageKind::Text : MessageKind::Binary,
                                beast::buffers_to_string(m_read_buffer.data())};
        m_read_buffer.clear();
        return message;
    }

    // Starts the quiet spell from now and counts only bytes read from here on. Passing nullopt
    // turns the check off, so reads then never fail for silence.
    void watch_liveness(std::optional<LivenessCheck> check) override {
        m_liveness = check;
        m_last_heard = Clock::now();
        m_bytes_heard = m_websocket.next_layer().bytes_read();
        m_ping_sent_at.reset();
    }

    // After a cut the socket is already closed, so nothing is sent. Beast's async_close completes
    // only once the service's close frame arrives, so a rise in the bytes written is taken as the
    // frame having left, within the send limit.
    void close() override {
        if (m_cut) return;
        const std::uint64_t written_before = m_websocket.next_layer().bytes_written();
        m_close_done = false;
        m_websocket.async_close(websocket::close_reason{},
                                [this](beast::error_code) { m_close_done = true; });
        // Wait until the close frame is out, not for the service's reply.
        run_until(
            [&] {
                return m_close_done || m_websocket.next_layer().bytes_written() > written_before;
            },
            Clock::now() + m_limits.send);
    }

private:
    static TlsContext make_context(X509_STORE* trust_roots) {
        if constexpr (uses_tls) {
            return make_tls_context(trust_roots);
        } else {
            return NoTlsContext{};
        }
    }

    // The constructor arguments pass through the websocket layer to HandoverStream and the
    // transport: the frame size limit and the io_context, plus the TLS context for wss.
    websocket::stream<HandoverStream<Transport>, false> make_websocket() {
        if constexpr (uses_tls) {
            return websocket::stream<HandoverStream<Transport>, false>(max_incoming_frame_bytes,
                                                                       m_io, m_tls_context);
        } else {
            return websocket::stream<HandoverStream<Transport>, false>(max_incoming_frame_bytes,
                                                                       m_io);
        }
    }

    // The stream under HandoverStream: the TLS stream for wss, the TCP socket for ws.
    Transport& transport() { return m_websocket.next_layer().next_layer(); }

    // The TCP socket at the bottom of either transport. Closing it is how every overrunning step
    // is cut short.
    TcpSocket& socket() {
        if constexpr (uses_tls) {
            return transport().next_layer();
        } else {
            return transport();
        }
    }

    // Runs the connection's handlers until done() holds or the deadline passes.
    template <class Predicate>
    bool run_until(Predicate done, Clock::time_point deadline) {
        while (!done()) {
            // A context that ran out of work is stopped and must be restarted before it runs
            // handlers again.
            if (m_io.stopped()) m_io.restart();
            // A return of 0 means the deadline passed or no work was left. done() is checked once
            // more because the last handler may have set it.
            if (m_io.run_one_until(deadline) == 0) return done();
        }
        return true;
    }

    // Ends a step that overran its time limit: closing the socket aborts every operation.
    template <class Predicate>
    void cut(Predicate done) {
        // m_cut makes later sends fail with the time-out text and keeps close from writing.
        m_cut = true;
        beast::error_code ignored;
        socket().close(ignored);
        // Waits briefly for the aborted handlers, which refer to the caller's locals or to this
        // object, so they run before the caller returns.
        run_until(done, Clock::now() + abort_grace);
    }

    support::Status connect_socket(const WsAddress& address) {
        // One deadline covers both the name lookup and the TCP connect.
        const auto deadline = Clock::now() + m_limits.connect;
        const auto unable = [&] {
            return support::make_error("URL error: Unable to connect to " +
                                       redact_access_token(address.text));
        };

        // Shared with the handler: a name lookup cannot be cut short and may finish late.
        struct Lookup {
            bool done = false;
            beast::error_code error;
            net::ip::tcp::resolver::results_type endpoints;
        };
        auto lookup = std::make_shared<Lookup>();
        net::ip::tcp::resolver resolver(m_io);
        resolver.async_resolve(
            address.host, std::to_string(address.port),
            [lookup](beast::error_code ec, net::ip::tcp::resolver::results_type endpoints) {
                lookup->done = true;
                lookup->error = ec;
                lookup->endpoints = std::move(endpoints);
            });
        if (!run_until([&] { return lookup->done; }, deadline)) {
            // The lookup's handler may still run after this returns; the shared Lookup it holds
            // keeps what it writes valid.
            resolver.cancel();
            return support::make_error(timed_out_text());
        }
        if (lookup->error) return support::make_error(io_error_text(lookup->error));

        // async_connect tries the resolved endpoints in turn and reports once, with an error only
        // if none of them connects.
        bool connected = false;
        beast::error_code connect_error;
        net::async_connect(socket(), lookup->endpoints,
                           [&](beast::error_code ec, const net::ip::tcp::endpoint&) {
                               connected = true;
                               connect_error = ec;
                           });
        if (!run_until([&] { return connected; }, deadline)) {
            cut([&] { return connected; });
            return unable();
        }
        // Every connect failure gives the same text naming the address, with its access token
        // redacted. A lookup failure reports the lookup's own error instead.
        if (connect_error) return unable();
        beast::error_code ignored;
        // Turns off Nagle's algorithm so small frames go out at once. A failure to set it is
        // ignored.
        socket().set_option(net::ip::tcp::no_delay(true), ignored);
        return {};
    }

    support::Status tls_handshake(const WsAddress& address) {
        SSL* ssl = transport().native_handle();
        X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
        // A wildcard must cover a whole label: "*.example.org" may match, "w*.example.org" never
        // does.
        X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An IP literal is checked against the certificate's IP addresses. A name is sent as SNI
        // and checked against its DNS names.
        if (address.host_is_ip_literal) {
            X509_VERIFY_PARAM_set1_ip_asc(parameters, address.host.c_str());
        } else {
            // SNI carries names only, never address literals.
            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(address.host.c_str()));
            X509_VERIFY_PARAM_set1_host(parameters, address.host.c_str(), 0);
        }

        bool done = false;
        beast::error_code error;
        transport().async_handshake(net::ssl::stream_base::client, [&](beast::error_code ec) {
            done = true;
            error = ec;
        });
        if (!run_until([&] { return done; }, Clock::now() + m_limits.tls_handshake)) {
            cut([&] { return done; });
            return support::make_error(timed_out_text());
        }
        if (!error) return {};
        // Errors from OpenSSL or the TLS stream get the "TLS error:" prefix, and the certificate
        // verification result is appended when it was not X509_V_OK. Other errors, such as a reset
        // socket, are described as connection failures.
        if (error.category() == net::error::get_ssl_category() ||
            error.category() == net::ssl::error::get_stream_category()) {
            std::string text = "TLS error: " + error.message();
            const long verify_result = SSL_get_verify_result(ssl);
            if (verify_result != X509_V_OK)
                text += std::string(": ") + X509_verify_cert_error_string(verify_result);
            return support::make_error(std::move(text));
        }
        return support::make_error(describe_connection_failure(error));
    }

    AttemptOutcome opening_handshake(const WsAddress& address,
                                     const http::request<http::empty_body>& request,
                                     const std::string& key) {
        // One deadline covers sending the request and reading the header of the answer.
        const auto deadline = Clock::now() + m_limits.opening_handshake;
        bool written = false;
        beast::error_code error;
        http::async_write(transport(), request, [&](beast::error_code ec, std::size_t) {
            written = true;
            error = ec;
        });
        if (!run_until([&] { return written; }, deadline)) {
            cut([&] { return written; });
            return support::make_error(timed_out_text());
        }
        if (error) return support::make_error(describe_connection_failure(error));

        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        // An answer header longer than max_handshake_answer_bytes stops the read with
        // header_limit.
        parser.header_limit(max_handshake_answer_bytes);
        bool answered = false;
        http::async_read_header(transport(), buffer, parser,
                                [&](beast::error_code ec, std::size_t) {
                                    answered = true;
                                    error = ec;
                                });
        if (!run_until([&] { return answered; }, deadline)) {
            cut([&] { return answered; });
            return support::make_error(timed_out_text());
        }
        if (error == http::error::header_limit)
            return support::make_error("Attack attempt detected");
        // The service closed the connection before a full header arrived.
        if (error == http::error::end_of_stream || error == net::error::eof)
            return support::make_error(
                "WebSocket protocol error: Connection closed before the handshake was answered");
        // Any other HTTP parse error is recognised by its category, the one shared by Beast's HTTP
        // errors.
        if (error && error.category() == http::make_error_code(http::error::bad_version).category())
            return support::make_error("HTTP format error: " + error.message());
        if (error) return support::make_error(describe_connection_failure(error));

        const auto& answer = parser.get();
        const unsigned status = answer.result_int();
        // A 3xx answer without a Location is not followed; it falls through to the HTTP error
        // below.
        if (status >= 300 && status <= 399) {
            const auto location = answer.find(http::field::location);
            if (location != answer.end())
                return Redirect{std::string(location->value()), status_text(status)};
        }
        if (status != 101) return support::make_error("HTTP error: " + status_text(status));
        if (!equals_ignoring_case(view(answer[http::field::upgrade]), "websocket"))
            return support::make_error(
                "WebSocket protocol error: No \"Upgrade: websocket\" in the service's answer");
        if (!has_token(view(answer[http::field::connection]), "upgrade"))
            return support::make_error(
                "WebSocket protocol error: No \"Connection: upgrade\" in the service's answer");
        // The accept value must equal the SHA-1 and base64 of the key that was sent.
        if (view(answer[http::field::sec_websocket_accept]) != websocket_accept_for(key))
            return support::make_error(
                "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header");
        // The request offered no subprotocol and no extension, so an answer naming either is
        // refused.
        if (answer.find(http::field::sec_websocket_protocol) != answer.end())
            return support::make_error(
                "WebSocket protocol error: The service chose a subprotocol although none was "
                "offered");
        if (answer.find(http::field::sec_websocket_extensions) != answer.end())
            return support::make_error(
                "WebSocket protocol error: The service chose an extension although none was "
                "offered");

        // Bytes read past the header may already hold frames from the service, so they go to Beast
        // along with the connection.
        hand_over(address, beast::buffers_to_string(buffer.data()));
        return Opened{};
    }

    void hand_over(const WsAddress& address, std::string leftover_frames) {
        // Incoming messages are limited to max_incoming_message_bytes.
        m_websocket.read_message_max(max_incoming_message_bytes);
        // One message, one frame.
        m_websocket.auto_fragment(false);
        // Beast's own handshake and idle timeouts are off, with no keep-alive pings, because this
        // class applies its own deadlines and liveness pings.
        m_websocket.set_option(websocket::stream_base::timeout{
            websocket::stream_base::none(), websocket::stream_base::none(), false});
        // Records a close frame from the service, so later sends fail with the sending-after-close
        // text.
        m_websocket.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) m_peer_closed = true;
        });
        // Beast carries frames only after its own client handshake. That handshake runs between
        // begin_handover and end_handover over HandoverStream, which is given the leftover bytes.
        m_websocket.next_layer().begin_handover(std::move(leftover_frames));
        beast::error_code error;
        m_websocket.handshake(address.host_header, address.target, error);
        m_websocket.next_layer().end_handover();
        // Our own answer cannot fail Beast's checks; if it ever did, the layer is unusable.
        if (error) throw boost::system::system_error(error, "WebSocket take-over");
    }

    support::Status send(net::const_buffer payload, MessageKind kind) {
        static const std::string after_close =
            "WebSocket protocol error: Sending after closing is not allowed";
        // No write is started after the service's close frame or after a cut.
        if (m_peer_closed) return support::make_error(after_close);
        if (m_cut) return support::make_error(timed_out_text());
        // Sets whether the next message goes out as a text or a binary frame.
        m_websocket.text(kind == MessageKind::Text);
        m_write_done = false;
        m_websocket.async_write(payload, [this](beast::error_code ec, std::size_t) {
            m_write_done = true;
            m_write_error = ec;
        });
        // A write that overruns the send limit cuts the connection, so every later send fails at
        // once with the time-out text.
        if (!run_until([this] { return m_write_done; }, Clock::now() + m_limits.send)) {
            cut([this] { return m_write_done; });
            return support::make_error(timed_out_text());
        }
        if (!m_write_error) return {};
        if (m_peer_closed) return support::make_error(after_close);
        // A write refused because a read already failed reports why the connection broke.
        if (m_write_error == net::error::operation_aborted && m_read_done && m_read_error)
            return support::make_error(describe_connection_failure(m_read_error));
        return support::make_error(describe_connection_failure(m_write_error));
    }

    // Pings after a quiet spell; false once the ping has gone unanswered for too long. Any
    // byte from the service counts as an answer, so a busy service is never pinged.
    bool service_still_answers() {
        if (!m_liveness) return true;
        const auto now = Clock::now();
        if (const std::uint64_t heard = m_websocket.next_layer().bytes_read();
            heard != m_bytes_heard) {
            m_bytes_heard = heard;
            m_last_heard = now;
            m_ping_sent_at.reset();
            return true;
        }
        // After a ping, the service counts as answering until answer_limit has passed since the
        // ping. For example, with quiet_before_ping 5 s and answer_limit 10 s, a service silent
        // from t=0 is pinged at the first read after t=5 s and found gone at the first read after
        // t=15 s.
        if (m_ping_sent_at) return now - *m_ping_sent_at < m_liveness->answer_limit;
        if (now - m_last_heard < m_liveness->quiet_before_ping) return true;
        // The quiet spell is marked as pinged even when no ping is started, so a second ping is
        // never asked for in the same spell.
        m_ping_sent_at = now;
        // A ping still queued behind unsent frames asks the same question; Beast takes one
        // ping at a time.
        if (!m_ping_pending && !m_cut) {
            m_ping_pending = true;
            m_websocket.async_ping({}, [this](beast::error_code) { m_ping_pending = false; });
        }
        return true;
    }

    // Started once per message. read() waits on it and clears m_read_pending when it completes.
    void start_read() {
        m_read_pending = true;
        m_read_done = false;
        m_websocket.async_read(m_read_buffer, [this](beast::error_code ec, std::size_t) {
            m_read_done = true;
            m_read_error = ec;
        });
    }

    // Declared first, because members are initialised in declaration order and the websocket
    // stream's layers are built on this context.
    net::io_context m_io{1};
    // The TLS stream is built from this context, so it is declared and initialised before
    // m_websocket. For ws it takes no space.
    [[no_unique_address]] TlsContext m_tls_context;
    websocket::stream<HandoverStream<Transport>, false> m_websocket;
    ClientLimits m_limits;
    // The longest wait of one read until set_read_timeout changes it.
    std::chrono::milliseconds m_read_timeout{50};

    beast::flat_buffer m_read_buffer;
    bool m_read_pending = false;
    bool m_read_done = false;
    beast::error_code m_read_error;
    // The first read failure, kept so that every later read returns the same text.
    std::optional<std::string> m_failure;

    bool m_write_done = false;
    beast::error_code m_write_error;
    bool m_close_done = false;

    bool m_peer_closed = false;
    // Set once the socket has been closed to abort a step, and never cleared.
    bool m_cut = false;

    std::optional<LivenessCheck> m_liveness;
    Clock::time_point m_last_heard;
    std::uint64_t m_bytes_heard = 0;
    std::optional<Clock::time_point> m_ping_sent_at;
    // True from async_ping until its handler runs, so the cut in read can wait for that handler.
    bool m_ping_pending = false;
};

// Opens one connection to the address. The trust store is fetched only for TLS and may be null
// when nothing is trusted; a store that fails to parse ends the attempt. SSL_CTX_set1_cert_store
// takes its own reference to the store, so roots can be dropped on return. A redirect is reported
// through the out parameter together with an empty error, which the caller must check first.
template <class Transport>
support::Result<std::unique_ptr<WebSocketConnection>> attempt(
    const WsAddress& address, const http::request<http::empty_body>& request,
    const std::string& key, const TrustRoots& trust_roots, const ClientLimits& limits,
    std::optional<Redirect>& redirect) {
    std::shared_ptr<X509_STORE> roots;
    if constexpr (Connection<Transport>::uses_tls) {
        auto store = trust_roots.store();
        if (!store) return store.error();
        roots = std::move(store).value();
    }
    auto connection = std::make_unique<Connection<Transport>>(roots.get(), limits);
    AttemptOutcome outcome = connection->open(address, request, key);
    if (auto* error = std::get_if<support::Error>(&outcome)) return *error;
    if (auto* next = std::get_if<Redirect>(&outcome)) {
        redirect = std::move(*next);
        return support::make_error(std::string());
    }
    return std::unique_ptr<WebSocketConnection>(std::move(connection));
}

}  // namespace

// The Sec-WebSocket-Accept value for a key: the SHA-1 of the key followed by the protocol's fixed
// GUID, base64-encoded from the 20-byte digest to 28 characters.
std::string websocket_accept_for(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(key);
    input += guid;
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    return base64(digest.data(), digest.size());
}

// Builds the 101 answer to Beast's own upgrade request during the hand-over. The key header is
// found case-insensitively after a line break; leading spaces are skipped and the value runs to
// the next CRLF, or to the end if there is none. A request without the header gets the accept
// value of an empty key.
std::string make_handover_answer(const std::string& beast_request) {
    static constexpr std::string_view header = "\r\nSec-WebSocket-Key:";
    std::string key;
    const auto found = std::search(beast_request.begin(), beast_request.end(), header.begin(),
                                   header.end(), same_letter_ignoring_case);
    if (found != beast_request.end()) {
        std::size_t position =
            static_cast<std::size_t>(found - beast_request.begin()) + header.size();
        while (position < beast_request.size() && beast_request[position] == ' ') ++position;
        const std::size_t end = beast_request.find("\r\n", position);
        key = beast_request.substr(position, end - position);
    }
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           websocket_accept_for(key) + "\r\n\r\n";
}

// Follows the frame headers in the incoming byte stream and rejects a frame whose declared payload
// exceeds m_max_payload_bytes before that payload is read. The state carries across calls, so a
// header split over two reads is assembled in m_header, and payload bytes are skipped using
// m_payload_left.
boost::beast::error_code IncomingFrameLimit::inspect(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (m_payload_left > 0) {
            const std::uint64_t skip = std::min<std::uint64_t>(m_payload_left, size);
            m_payload_left -= skip;
            data += skip;
            size -= static_cast<std::size_t>(skip);
            continue;
        }
        m_header[m_header_size++] = *data++;
        --size;
        if (m_header_size < 2) continue;
        // The low 7 bits of the second byte give the length, or say that 2 (126) or 8 (127) length
        // bytes follow. The mask bit adds a 4-byte key after those length bytes.
        const std::uint8_t short_length = m_header[1] & 0x7f;
        std::size_t needed = 2 + ((m_header[1] & 0x80) != 0 ? 4 : 0);
        if (short_length == 126) needed += 2;
        if (short_length == 127) needed += 8;
        if (m_header_size < needed) continue;
        std::uint64_t length = short_length;
        // Example: the bytes 0x82 0x7E 0x01 0x00 give short_length 126 and no mask, so needed is
        // 4, and the big-endian length is 0x0100 = 256.
        if (short_length >= 126) {
            const std::size_t length_bytes = short_length == 126 ? 2 : 8;
            length = 0;
            for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | m_header[2 + i];
        }
        m_header_size = 0;
        if (length > m_max_payload_bytes) return make_error_code(ClientError::frame_too_big);
        // A zero-length frame leaves m_payload_left at 0, so the next byte starts a new header.
        m_payload_left = length;
    }
    return {};
}

support::Result<std::unique_ptr<WebSocketConnection>> connect_websocket(
    std::string_view url, const TrustRoots& trust_roots, const ClientLimits& limits) {
    auto parsed = parse_ws_address(url);
    if (!parsed) return parsed.error();
    WsAddress address = std::move(parsed).value();
    // The key and the upgrade request are made once and reused for every attempt; only the target
    // follows the current address.
    const std::string key = make_websocket_key();
    const auto request = make_upgrade_request(address, key);

    // redirects counts the redirects already followed. At 3, a fourth redirect answer ends the
    // loop with its status as an HTTP error.
    for (int redirects = 0;; ++redirects) {
        auto target_request = request;
        target_request.target(address.target);
        std::optional<Redirect> redirect;
        // The transport is chosen for each address, so a redirect may move between ws and wss.
        auto connection =
            address.transport == Transport::Tls
                ? attempt<TlsStream>(address, target_request, key, trust_roots, limits, redirect)
                : attempt<TcpSocket>(address, target_request, key, trust_roots, limits, redirect);
        // Without a redirect, the attempt's connection or error is the answer.
        if (!redirect) return connection;
        if (redirects == max_redirects)
            return support::make_error("HTTP error: " + redirect->status);
        // A Location that parse_ws_address rejects ends the loop with its error.
        auto next = parse_ws_address(redirect->location);
        if (!next) return next.error();
        address = std::move(next).value();
    }
}

}  // namespace recording::session
