#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "recording/transport/client_streams.hpp"
#include "recording/websocket/ws_address.hpp"
#include "support/result.hpp"

namespace recording::websocket {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// The Sec-WebSocket-Accept value RFC 6455 derives from a key.
std::string websocket_accept_for(std::string_view key);

// A fresh random Sec-WebSocket-Key.
std::string make_websocket_key();

// The first request is kept and sent unchanged, key included, to every redirect target; only
// its target follows the redirect.
UpgradeRequest make_upgrade_request(const WsAddress& address, const std::string& key);

// The service switched protocols; the frame bytes that came with its answer come first.
struct Opened {
    std::string leftover_frames;
};
struct Redirect {
    std::string location;
    std::string status;  // "302 Found", for the error when there are too many.
};
using HandshakeOutcome = std::variant<Opened, Redirect, support::Error>;

// Sends the upgrade request over the connected transport and checks the service's answer,
// all within the limit.
template <class Stream>
HandshakeOutcome opening_handshake(boost::asio::io_context& io, Stream& transport,
                                   const UpgradeRequest& request, const std::string& key,
                                   std::chrono::milliseconds limit);

extern template HandshakeOutcome opening_handshake<transport::TcpStream>(boost::asio::io_context&,
                                                                         transport::TcpStream&,
                                                                         const UpgradeRequest&,
                                                                         const std::string&,
                                                                         std::chrono::milliseconds);
extern template HandshakeOutcome opening_handshake<transport::TlsStream>(boost::asio::io_context&,
                                                                         transport::TlsStream&,
                                                                         const UpgradeRequest&,
                                                                         const std::string&,
                                                                         std::chrono::milliseconds);

}  // namespace recording::websocket
