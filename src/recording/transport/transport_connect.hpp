#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "recording/transport/client_streams.hpp"
#include "recording/transport/service_endpoint.hpp"
#include "support/result.hpp"

namespace recording::transport {

// Resolves the service's host and connects the stream within the limit; the error text is
// the user-facing one, naming the service as it is shown.
support::Status connect_tcp(boost::asio::io_context& io, TcpStream& stream,
                            const ServiceEndpoint& service, std::chrono::milliseconds limit);

// The same for any host and port; `unable_text` is the error when no address accepts.
support::Status connect_tcp(boost::asio::io_context& io, TcpStream& stream, const std::string& host,
                            std::uint16_t port, std::chrono::milliseconds limit,
                            const std::string& unable_text);

// A client context that trusts the given roots only.
boost::asio::ssl::context make_tls_context(X509_STORE* trust_roots);

// Runs TLS over the connected stream within the limit, checking the certificate against the
// address's name or IP literal.
support::Status tls_handshake(boost::asio::io_context& io, TlsStream& stream,
                              const ServiceEndpoint& service, std::chrono::milliseconds limit);

}  // namespace recording::transport
