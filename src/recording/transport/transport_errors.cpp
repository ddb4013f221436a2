/*
 * Gives the transport's own timeout a boost::system error category, so it travels in an error_code
 * beside library errors. It also turns any such code into the user-facing text the session
 * reports.
 */
#include "recording/transport/transport_errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace recording::transport {

namespace {

// Boost's category base has a protected non-virtual destructor by design; categories are
// never destroyed through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class TransportErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "recording.transport"; }
    std::string message(int value) const override {
        switch (static_cast<TransportError>(value)) {
            case TransportError::timed_out:
                return "Connection timed out";
        }
        return "unknown error";
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& transport_error_category() {
    // A function-local static gives a single category instance, built on first use and shared by
    // every code made from it.
    static const TransportErrorCategory category;
    return category;
}

boost::system::error_code make_error_code(TransportError error) {
    return {static_cast<int>(error), transport_error_category()};
}

std::string io_error_text(const boost::system::error_code& ec) {
    return "IO error: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string describe_transport_failure(const boost::system::error_code& ec) {
    namespace asio = boost::asio;
    // A peer that goes away without a word; over TLS that is a missing close_notify.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return "WebSocket protocol error: Connection reset without closing handshake";
    // The timeout is reported as the system's own timeout error, e.g. "IO error: Connection timed
    // out (os error N)" with the platform's number.
    if (ec == TransportError::timed_out) return io_error_text(asio::error::timed_out);
    if (ec.category() == asio::error::get_ssl_category() ||
        ec.category() == asio::ssl::error::get_stream_category())
        return "TLS error: " + ec.message();
    return io_error_text(ec);
}

}  // namespace recording::transport
