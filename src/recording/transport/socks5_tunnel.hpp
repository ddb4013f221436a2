#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include "recording/transport/client_streams.hpp"

#include "recording/transport/proxy_address.hpp"
#include "recording/transport/stream_steps.hpp"
#include "support/result.hpp"

namespace recording::transport {

// Asks the SOCKS5 proxy at the other end of the connected stream to connect to host:port
// (RFC 1928), offering no authentication, and user name and password (RFC 1929) as well
// when credentials are given; the proxy chooses. A host name goes to the proxy as it is, for the
// proxy to resolve. Once it succeeds the stream carries the service's bytes. Ends by the deadline.
support::Status open_socks5_tunnel(boost::asio::io_context& io, TcpStream& stream,
                                   const std::string& host, std::uint16_t port,
                                   const std::optional<ProxyCredentials>& credentials,
                                   SteadyClock::time_point deadline);

}  // namespace recording::transport
