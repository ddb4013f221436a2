#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace recording::transport {

// Errors of the transport's own steps that the libraries do not have.
enum class TransportError {
    timed_out = 1,
};

const boost::system::error_category& transport_error_category();
boost::system::error_code make_error_code(TransportError error);

// "IO error: {system message} (os error N)".
std::string io_error_text(const boost::system::error_code& ec);

// The user-facing text of a failure of the transport: a step that ran out of time, TLS, a
// peer gone without a word, or the system's error.
std::string describe_transport_failure(const boost::system::error_code& ec);

}  // namespace recording::transport

template <>
struct boost::system::is_error_code_enum<recording::transport::TransportError> : std::true_type {};
