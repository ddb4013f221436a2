#include "recording/websocket/client_errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "recording/websocket/limits.hpp"

namespace recording::session {

namespace {

// Boost's category base has a protected non-virtual destructor by design; categories are
// never destroyed through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ClientErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "recording.session"; }
    std::string message(int value) const override {
        switch (static_cast<ClientError>(value)) {
            case ClientError::frame_too_big:
                return "Frame too long (more than " + std::to_string(max_incoming_frame_bytes) +
                       " bytes)";
            case ClientError::timed_out:
                return "Connection timed out";
        }
        return "unknown error";
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& client_error_category() {
    static const ClientErrorCategory category;
    return category;
}

boost::system::error_code make_error_code(ClientError error) {
    return {static_cast<int>(error), client_error_category()};
}

std::string io_error_text(const boost::system::error_code& ec) {
    return "IO error: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string describe_connection_failure(const boost::system::error_code& ec) {
    namespace websocket = boost::beast::websocket;
    namespace asio = boost::asio;
    if (ec == websocket::error::closed) return "Connection closed normally";
    // A peer that goes away without a close frame; over TLS that is a missing close_notify.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return "WebSocket protocol error: Connection reset without closing handshake";
    if (ec == ClientError::frame_too_big) return "Space limit exceeded: " + ec.message();
    if (ec == ClientError::timed_out) return io_error_text(boost::asio::error::timed_out);
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
        return "Space limit exceeded: Message too long (more than " +
               std::to_string(max_incoming_message_bytes) + " bytes)";
    // The only frame payload Beast checks is the UTF-8 of text messages.
    if (ec == websocket::error::bad_frame_payload) return "UTF-8 encoding error";
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
        return "WebSocket protocol error: " + ec.message();
    if (ec.category() == asio::error::get_ssl_category() ||
        ec.category() == asio::ssl::error::get_stream_category())
        return "TLS error: " + ec.message();
    return io_error_text(ec);
}

}  // namespace recording::session
