// The kernel options set on the session's connection, read back from a real socket.
#include "recording/transport/tcp_tuning.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "recording/transport/tcp_compat.hpp"

namespace {

using namespace std::chrono_literals;
using recording::transport::RetransmissionCap;
using recording::transport::TcpStream;

// Empty where the kernel does not know the option.
std::optional<int> tcp_option(TcpStream& stream, int option) {
    int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(stream.socket().native_handle(), IPPROTO_TCP, option, &value, &size) != 0)
        return std::nullopt;
    return value;
}

TEST(TcpTuning, SetsTheUserTimeoutAndTheCapWhereTheKernelHasIt) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    for (const auto cap : {3000ms, 0ms}) {
        TcpStream stream(io);
        stream.connect(acceptor.local_endpoint());
        const std::optional<int> kernel_cap = tcp_option(stream, TCP_RTO_MAX_MS);
        const auto tuned = recording::transport::tune_for_outages(stream, {cap, 200s});
        ASSERT_TRUE(tuned.ok()) << tuned.error_text();
        EXPECT_EQ(tcp_option(stream, TCP_USER_TIMEOUT), std::optional(200'000));
        if (cap == 0ms) {
            EXPECT_EQ(tuned.value(), RetransmissionCap::NotAsked);
            EXPECT_EQ(tcp_option(stream, TCP_RTO_MAX_MS), kernel_cap);
        } else if (tuned.value() == RetransmissionCap::Applied) {
            EXPECT_EQ(tcp_option(stream, TCP_RTO_MAX_MS), std::optional(3000));
        } else {
            // Kernels before 6.15 refuse the option; nothing else may be wrong then.
            EXPECT_EQ(tuned.value(), RetransmissionCap::NotAvailable);
        }
    }
}

}  // namespace
