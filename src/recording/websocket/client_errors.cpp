/*
 * Turns failures of an open connection into user-facing text and gives this layer's own error code
 * a category. describe_connection_failure checks the specific Beast cases first, then any other
 * WebSocket error, and leaves everything else to the transport's wording.
 */
#include "recording/websocket/client_errors.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "recording/transport/transport_errors.hpp"
#include "recording/websocket/limits.hpp"

namespace recording::websocket {

namespace {

// Boost's category base has a protected non-virtual destructor by design; categories are
// never destroyed through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ClientErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "recording.websocket"; }
    std::string message(int value) const override {
        switch (static_cast<ClientError>(value)) {
            case ClientError::frame_too_big:
                return "Frame too long (more than " + std::to_string(max_incoming_frame_bytes) +
                       " bytes)";
        }
        // Values outside the enum, such as zero, end here.
        return "unknown error";
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& client_error_category() {
    // A single instance, built on first use, so codes made by make_error_code all share one
    // category address.
    static const ClientErrorCategory category;
    return category;
}

boost::system::error_code make_error_code(ClientError error) {
    return {static_cast<int>(error), client_error_category()};
}

std::string describe_connection_failure(const boost::system::error_code& ec) {
    namespace ws = boost::beast::websocket;
    if (ec == ws::error::closed) return "Connection closed normally";
    // ec.message() supplies the frame text, giving "Space limit exceeded: Frame too long (more
    // than N bytes)".
    if (ec == ClientError::frame_too_big) return "Space limit exceeded: " + ec.message();
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow)
        return "Space limit exceeded: Message too long (more than " +
               std::to_string(max_incoming_message_bytes) + " bytes)";
    // The only frame payload Beast checks is the UTF-8 of text messages.
    if (ec == ws::error::bad_frame_payload) return "UTF-8 encoding error";
    // Any other code in Beast's WebSocket category is reported as a protocol error.
    if (ec.category() == ws::make_error_code(ws::error::closed).category())
        return "WebSocket protocol error: " + ec.message();
    // Socket, TLS and name resolution failures get the transport's wording.
    return transport::describe_transport_failure(ec);
}

}  // namespace recording::websocket
