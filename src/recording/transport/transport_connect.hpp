#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "recording/transport/client_streams.hpp"
#include "recording/websocket/ws_address.hpp"
#include "support/result.hpp"

namespace recording::session {

// Resolves the address and connects the stream within the limit; the error text is the
// user-facing one, with the access token redacted.
support::Status connect_tcp(boost::asio::io_context& io, TcpStream& stream,
                            const WsAddress& address, std::chrono::milliseconds limit);

// The same for any host and port; `unable_text` is the error when no address accepts.
support::Status connect_tcp(boost::asio::io_context& io, TcpStream& stream, const std::string& host,
                            std::uint16_t port, std::chrono::milliseconds limit,
                            const std::string& unable_text);

// A client context that trusts the given roots only.
boost::asio::ssl::context make_tls_context(X509_STORE* trust_roots);

// Runs TLS over the connected stream within the limit, checking the certificate against the
// address's name or IP literal.
support::Status tls_handshake(boost::asio::io_context& io, TlsStream& stream,
                              const WsAddress& address, std::chrono::milliseconds limit);

}  // namespace recording::session
