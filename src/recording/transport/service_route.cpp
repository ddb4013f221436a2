/*
 * Connects a TCP stream so that it carries the service's bytes. connect_service_route tries each
 * proxy in order through connect_one_route. That function connects straight to the service, or
 * connects to the proxy and opens an HTTP or SOCKS5 tunnel. The first route that succeeds wins,
 * and the socket is closed before the next one is tried.
 */
#include "recording/transport/service_route.hpp"

#include "recording/transport/http_tunnel.hpp"
#include "recording/transport/socks5_tunnel.hpp"
#include "recording/transport/transport_connect.hpp"

namespace recording::transport {

namespace {

support::Status connect_one_route(boost::asio::io_context& io, TcpStream& stream,
                                  const ServiceEndpoint& service, const ProxyAddress& proxy,
                                  const RouteLimits& limits) {
    // A direct route takes its failure text from the service endpoint.
    if (proxy.kind == ProxyKind::Direct) return connect_tcp(io, stream, service, limits.connect);

    // The failure text names proxy.shown, which carries no credentials.
    if (auto status = connect_tcp(io, stream, proxy.host, proxy.port, limits.connect,
                                  "无法连接代理服务器: " + proxy.shown);
        !status)
        return status;
    // The tunnel's deadline starts after the TCP connect, so connecting and tunnelling each get
    // their own budget.
    const auto deadline = SteadyClock::now() + limits.tunnel;
    if (proxy.kind == ProxyKind::Http)
        return open_http_tunnel(io, stream, service.host, service.port, proxy.credentials,
                                deadline);
    return open_socks5_tunnel(io, stream, service.host, service.port, proxy.credentials, deadline);
}

}  // namespace

support::Status connect_service_route(boost::asio::io_context& io, TcpStream& stream,
                                      const ServiceEndpoint& service,
                                      const std::vector<ProxyAddress>& proxies,
                                      const RouteLimits& limits) {
    // An empty list is treated as a single direct route.
    if (proxies.empty()) return connect_one_route(io, stream, service, ProxyAddress{}, limits);
    support::Status status;
    for (const ProxyAddress& proxy : proxies) {
        status = connect_one_route(io, stream, service, proxy, limits);
        if (status) return status;
        // The next route starts on a socket of its own.
        boost::system::error_code ignored;
        stream.socket().close(ignored);
    }
    // Every route failed, so this is the last route's status.
    return status;
}

}  // namespace recording::transport
