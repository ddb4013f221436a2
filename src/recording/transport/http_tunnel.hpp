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

// Asks the HTTP proxy at the other end of the connected stream for a tunnel to host:port
// (CONNECT), with Basic credentials when given. Once it succeeds the stream carries the
// service's bytes. The proxy's answer is held to the same size limit as the service's
// handshake answer, and the whole exchange ends by the deadline. Failure texts name the
// proxy's answer, for example "代理服务器拒绝连接: 407 Proxy Authentication Required".
support::Status open_http_tunnel(boost::asio::io_context& io, TcpStream& stream,
                                 const std::string& host, std::uint16_t port,
                                 const std::optional<ProxyCredentials>& credentials,
                                 SteadyClock::time_point deadline);

// The CONNECT request sent for host:port.
std::string http_tunnel_request(const std::string& host, std::uint16_t port,
                                const std::optional<ProxyCredentials>& credentials);

// "代理服务器拒绝连接: " followed by the proxy's answer or what happened instead.
std::string proxy_refused_text(std::string_view answer);

}  // namespace recording::transport
