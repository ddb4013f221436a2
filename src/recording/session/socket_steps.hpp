#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>

#include "recording/session/client_errors.hpp"

namespace recording::session {

using SteadyClock = std::chrono::steady_clock;

// Time given to operations that were cut short to deliver their aborted completions.
inline constexpr std::chrono::seconds abort_grace{1};

// Runs the context's handlers until done() holds or the deadline passes.
template <class Predicate>
bool run_io_until(boost::asio::io_context& io, Predicate done, SteadyClock::time_point deadline) {
    while (!done()) {
        if (io.stopped()) io.restart();
        if (io.run_one_until(deadline) == 0) return done();
    }
    return true;
}

// Runs one asynchronous operation on the socket to its end. `start` is given the completion
// handler. When the deadline passes first the socket is closed, which aborts the operation,
// and the answer is ClientError::timed_out.
template <class Start>
boost::system::error_code run_socket_step(boost::asio::io_context& io,
                                          boost::asio::ip::tcp::socket& socket,
                                          SteadyClock::time_point deadline, Start start) {
    bool done = false;
    boost::system::error_code result;
    start([&](boost::system::error_code ec, std::size_t) {
        done = true;
        result = ec;
    });
    if (run_io_until(io, [&] { return done; }, deadline)) return result;
    boost::system::error_code ignored;
    socket.close(ignored);
    run_io_until(io, [&] { return done; }, SteadyClock::now() + abort_grace);
    return make_error_code(ClientError::timed_out);
}

}  // namespace recording::session
