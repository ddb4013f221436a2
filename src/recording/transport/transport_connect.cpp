/*
 * Opens the transport in steps: connect_tcp resolves a host and connects a TCP stream under one
 * deadline, make_tls_context builds a client context bound to given roots, and tls_handshake runs
 * TLS over the connected stream while checking the certificate against the name or address. Each
 * step runs its asynchronous operation on the caller's io_context until it completes and turns any
 * failure into user-facing error text. The TCP connect comes first; the handshake then runs over
 * that stream.
 */
#include "recording/transport/transport_connect.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <string>

#include "recording/transport/transport_errors.hpp"

namespace recording::transport {

namespace net = boost::asio;
namespace beast = boost::beast;

// Delegates to the general form, with the service's shown form in the error, so the text reads
// "URL error: Unable to connect to " followed by it.
support::Status connect_tcp(net::io_context& io, TcpStream& stream, const ServiceEndpoint& service,
                            std::chrono::milliseconds limit) {
    return connect_tcp(io, stream, service.host, service.port, limit,
                       "URL error: Unable to connect to " + service.shown);
}

support::Status connect_tcp(net::io_context& io, TcpStream& stream, const std::string& host,
                            std::uint16_t port, std::chrono::milliseconds limit,
                            const std::string& unable_text) {
    // One deadline covers lookup and connect together: a lookup that takes 3 of 5 seconds leaves 2
    // for the connect.
    const auto deadline = SteadyClock::now() + limit;
    const auto unable = [&] { return support::make_error(unable_text); };

    // Shared with the handler: a name lookup cannot be cut short and may finish late.
    struct Lookup {
        bool done = false;
        beast::error_code error;
        net::ip::tcp::resolver::results_type endpoints;
    };
    // The handler holds its own copy of the pointer, so a lookup that completes after this
    // function has returned writes into the shared object and not into a finished stack frame.
    auto lookup = std::make_shared<Lookup>();
    net::ip::tcp::resolver resolver(io);
    resolver.async_resolve(
        host, std::to_string(port),
        [lookup](beast::error_code ec, net::ip::tcp::resolver::results_type endpoints) {
            lookup->done = true;
            lookup->error = ec;
            lookup->endpoints = std::move(endpoints);
        });
    // Name resolution has no time limit of its own in Beast, so this wait is ours.
    if (!run_until(
            io, [&] { return lookup->done; }, deadline)) {
        // Cancelling asks the resolver to abandon the lookup; its handler may still run later.
        resolver.cancel();
        return support::make_error(describe_transport_failure(TransportError::timed_out));
    }
    if (lookup->error) return support::make_error(io_error_text(lookup->error));

    bool connected = false;
    beast::error_code connect_error;
    // The time that remains bounds the connect, and async_connect tries the resolved endpoints in
    // turn.
    stream.expires_at(deadline);
    stream.async_connect(lookup->endpoints,
                         [&](beast::error_code ec, const net::ip::tcp::endpoint&) {
                             connected = true;
                             connect_error = ec;
                         });
    run_until_done(io, [&] { return connected; });
    stream.expires_never();
    // Any connect failure, a timeout included, is reported with the caller's text.
    if (!connected || connect_error) return unable();
    beast::error_code ignored;
    // Turns off Nagle's algorithm so small messages leave at once; a failure to set the option is
    // ignored.
    stream.socket().set_option(net::ip::tcp::no_delay(true), ignored);
    return {};
}

net::ssl::context make_tls_context(X509_STORE* trust_roots) {
    net::ssl::context context(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // verify_peer makes the handshake fail when the server's chain does not lead to a trusted
    // root.
    context.set_verify_mode(net::ssl::verify_peer);
    // Only the given roots count; the caller decides whether they include the system's store.
    if (trust_roots) SSL_CTX_set1_cert_store(context.native_handle(), trust_roots);
    return context;
}

support::Status tls_handshake(net::io_context& io, TlsStream& stream,
                              const ServiceEndpoint& service, std::chrono::milliseconds limit) {
    SSL* ssl = stream.native_handle();
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
    // A wildcard must cover a whole label: "*.example.com" may match, but a partial one such as
    // "w*.example.com" is refused.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (service.host_is_ip_literal) {
        // An address literal is checked against the certificate's IP entries, not against its
        // names.
        X509_VERIFY_PARAM_set1_ip_asc(parameters, service.host.c_str());
    } else {
        // SNI carries names only, never address literals.
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(service.host.c_str()));
        // A length of 0 lets OpenSSL take the name's length from its terminating null.
        X509_VERIFY_PARAM_set1_host(parameters, service.host.c_str(), 0);
    }

    bool done = false;
    beast::error_code error;
    // The TCP layer's timer bounds every read and write the handshake makes.
    stream.next_layer().expires_after(limit);
    stream.async_handshake(net::ssl::stream_base::client, [&](beast::error_code ec) {
        done = true;
        error = ec;
    });
    run_until_done(io, [&] { return done; });
    stream.next_layer().expires_never();
    if (!done || error == beast::error::timeout)
        return support::make_error(describe_transport_failure(TransportError::timed_out));
    if (!error) return {};
    // For TLS failures the verification result is appended, so a rejected chain names its reason,
    // such as an expired certificate, beside the generic handshake message.
    if (error.category() == net::error::get_ssl_category() ||
        error.category() == net::ssl::error::get_stream_category()) {
        std::string text = "TLS error: " + error.message();
        const long verify_result = SSL_get_verify_result(ssl);
        if (verify_result != X509_V_OK)
            text += std::string(": ") + X509_verify_cert_error_string(verify_result);
        return support::make_error(std::move(text));
    }
    return support::make_error(describe_transport_failure(error));
}

}  // namespace recording::transport
