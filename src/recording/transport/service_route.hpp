#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "recording/transport/client_streams.hpp"
#include "recording/transport/proxy_address.hpp"
#include "recording/transport/service_endpoint.hpp"
#include "support/result.hpp"

namespace recording::transport {

struct RouteLimits {
    std::chrono::milliseconds connect;  // Name resolution and TCP connect of the first hop.
    std::chrono::milliseconds tunnel;   // The proxy's exchange, as long as the service's.
};

// Connects the stream to the service: straight to it, or to a proxy and through
// its tunnel. The proxies are tried in their order until one carries the connection, as the
// desktop's own connections do; an empty list means direct. Afterwards the stream carries the
// service's bytes, ready for TLS or the opening handshake. The failure is that of the last
// route tried; failure texts never show the login token or the proxy's credentials.
support::Status connect_service_route(boost::asio::io_context& io, TcpStream& stream,
                                      const ServiceEndpoint& service,
                                      const std::vector<ProxyAddress>& proxies,
                                      const RouteLimits& limits);

}  // namespace recording::transport
