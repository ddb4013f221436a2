#include "recording/session/service_route.hpp"

#include <boost/asio/connect.hpp>
#include <memory>

#include "recording/session/client_errors.hpp"
#include "recording/session/http_tunnel.hpp"
#include "recording/session/socket_steps.hpp"
#include "recording/session/socks5_tunnel.hpp"

namespace recording::session {

namespace {

namespace net = boost::asio;
using boost::system::error_code;

std::string timed_out_text() {
    return describe_connection_failure(ClientError::timed_out);
}

support::Status connect_first_hop(net::io_context& io, net::ip::tcp::socket& socket,
                                  const std::string& host, std::uint16_t port,
                                  SteadyClock::time_point deadline,
                                  const std::string& unable_text) {
    // Shared with the handler: a name lookup cannot be cut short and may finish late.
    struct Lookup {
        bool done = false;
        error_code error;
        net::ip::tcp::resolver::results_type endpoints;
    };
    auto lookup = std::make_shared<Lookup>();
    net::ip::tcp::resolver resolver(io);
    resolver.async_resolve(host, std::to_string(port),
                           [lookup](error_code ec, net::ip::tcp::resolver::results_type found) {
                               lookup->done = true;
                               lookup->error = ec;
                               lookup->endpoints = std::move(found);
                           });
    if (!run_io_until(io, [&] { return lookup->done; }, deadline)) {
        resolver.cancel();
        return support::make_error(timed_out_text());
    }
    if (lookup->error) return support::make_error(io_error_text(lookup->error));

    bool connected = false;
    error_code connect_error;
    net::async_connect(socket, lookup->endpoints,
                       [&](error_code ec, const net::ip::tcp::endpoint&) {
                           connected = true;
                           connect_error = ec;
                       });
    if (!run_io_until(io, [&] { return connected; }, deadline)) {
        error_code ignored;
        socket.close(ignored);
        run_io_until(io, [&] { return connected; }, SteadyClock::now() + abort_grace);
        return support::make_error(unable_text);
    }
    if (connect_error) return support::make_error(unable_text);
    error_code ignored;
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    return {};
}

}  // namespace

support::Status connect_service_route(net::io_context& io, net::ip::tcp::socket& socket,
                                      const WsAddress& address, const ProxyAddress& proxy,
                                      const RouteLimits& limits) {
    const auto connect_deadline = SteadyClock::now() + limits.connect;
    if (proxy.kind == ProxyKind::Direct)
        return connect_first_hop(io, socket, address.host, address.port, connect_deadline,
                                 "URL error: Unable to connect to " +
                                     redact_access_token(address.text));

    if (auto status = connect_first_hop(io, socket, proxy.host, proxy.port, connect_deadline,
                                        "无法连接代理服务器: " + proxy.shown);
        !status)
        return status;
    const auto tunnel_deadline = SteadyClock::now() + limits.tunnel;
    if (proxy.kind == ProxyKind::Http)
        return open_http_tunnel(io, socket, address.host, address.port, proxy.credentials,
                                tunnel_deadline);
    return open_socks5_tunnel(io, socket, address.host, address.port, proxy.credentials,
                              tunnel_deadline);
}

}  // namespace recording::session
