/*
 * Opens the TCP path to a WebSocket service. With no proxy it connects straight to the address.
 * Otherwise it connects to the proxy, whose connect error names proxy.shown, and then opens an
 * HTTP or SOCKS5 tunnel to the service's host and port.
 */
#include "recording/session/service_route.hpp"

#include "recording/session/http_tunnel.hpp"
#include "recording/session/socks5_tunnel.hpp"
#include "recording/session/transport_connect.hpp"

namespace recording::session {

support::Status connect_service_route(boost::asio::io_context& io, TcpStream& stream,
                                      const WsAddress& address, const ProxyAddress& proxy,
                                      const RouteLimits& limits) {
    if (proxy.kind == ProxyKind::Direct) return connect_tcp(io, stream, address, limits.connect);

    if (auto status = connect_tcp(io, stream, proxy.host, proxy.port, limits.connect,
                                  "无法连接代理服务器: " + proxy.shown);
        !status)
        return status;
    // The tunnel deadline starts only once the proxy connection is up, so the connect and tunnel
    // limits add up.
    const auto deadline = SteadyClock::now() + limits.tunnel;
    if (proxy.kind == ProxyKind::Http)
        return open_http_tunnel(io, stream, address.host, address.port, proxy.credentials,
                                deadline);
    return open_socks5_tunnel(io, stream, address.host, address.port, proxy.credentials, deadline);
}

}  // namespace recording::session
