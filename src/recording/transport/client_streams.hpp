#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>

namespace recording::transport {

// The two transports a WebSocket connection runs on. Beast's TCP stream carries the time
// limits of the steps before the WebSocket is open.
using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<TcpStream>;

using SteadyClock = std::chrono::steady_clock;

inline TcpStream& tcp_of(TcpStream& transport) {
    return transport;
}
inline TcpStream& tcp_of(TlsStream& transport) {
    return transport.next_layer();
}

// Runs the connection's handlers on the calling thread until done() holds or the deadline
// passes; false if it passed first.
template <class Predicate>
bool run_until(boost::asio::io_context& io, Predicate done, SteadyClock::time_point deadline) {
    while (!done()) {
        if (io.stopped()) io.restart();
        if (io.run_one_until(deadline) == 0) return done();
    }
    return true;
}

// For steps that end by themselves: their time limit is on the stream. False only if the
// handlers ran out before done() held.
template <class Predicate>
bool run_until_done(boost::asio::io_context& io, Predicate done) {
    while (!done()) {
        if (io.stopped()) io.restart();
        if (io.run_one() == 0) return done();
    }
    return true;
}

}  // namespace recording::transport
