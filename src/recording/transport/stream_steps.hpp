#pragma once

#include <boost/beast/core/error.hpp>
#include <cstddef>

#include "recording/transport/client_streams.hpp"
#include "recording/transport/transport_errors.hpp"

namespace recording::transport {

// Runs one asynchronous operation on the stream to its end, at the latest by the deadline
// (the stream's own time limit). `start` is given the completion handler. An operation that
// ran out of time answers TransportError::timed_out.
template <class Start>
boost::system::error_code run_stream_step(boost::asio::io_context& io, TcpStream& stream,
                                          SteadyClock::time_point deadline, Start start) {
    bool done = false;
    boost::system::error_code result;
    stream.expires_at(deadline);
    start([&](boost::system::error_code ec, std::size_t) {
        done = true;
        result = ec;
    });
    run_until_done(io, [&] { return done; });
    stream.expires_never();
    if (!done || result == boost::beast::error::timeout)
        return make_error_code(TransportError::timed_out);
    return result;
}

}  // namespace recording::transport
