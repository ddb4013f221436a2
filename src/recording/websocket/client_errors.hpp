#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace recording::websocket {

// Errors of our own WebSocket layer that the libraries do not have.
enum class ClientError {
    frame_too_big = 1,
};

const boost::system::error_category& client_error_category();
boost::system::error_code make_error_code(ClientError error);

// The user-facing text of a failure of the connection once it is open.
std::string describe_connection_failure(const boost::system::error_code& ec);

}  // namespace recording::websocket

template <>
struct boost::system::is_error_code_enum<recording::websocket::ClientError> : std::true_type {};
