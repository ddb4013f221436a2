/*
 * Applies TCP_USER_TIMEOUT and, when one is asked for, a cap on the retransmission back-off to the
 * stream's socket through setsockopt. A kernel that lacks the cap is told apart from a real
 * failure.
 */
#include "recording/transport/tcp_tuning.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "recording/transport/tcp_compat.hpp"

namespace recording::transport {

namespace {

// Returns 0 on success or the errno of the failed setsockopt; the kernel receives the value as an
// int of milliseconds.
int set_tcp_option(int socket, int option, std::chrono::milliseconds value) {
    const int milliseconds = static_cast<int>(value.count());
    if (setsockopt(socket, IPPROTO_TCP, option, &milliseconds, sizeof milliseconds) == 0) return 0;
    return errno;
}

}  // namespace

support::Result<RetransmissionCap> tune_for_outages(TcpStream& stream, const TcpTuning& tuning) {
    const int socket = stream.socket().native_handle();
    if (const int error = set_tcp_option(socket, TCP_USER_TIMEOUT, tuning.unacknowledged_limit))
        return support::make_error(std::string("TCP_USER_TIMEOUT: ") + std::strerror(error));
    // A zero cap never touches the option, so a kernel without it is not even probed.
    if (tuning.retransmission_cap.count() == 0) return RetransmissionCap::NotAsked;
    const int error = set_tcp_option(socket, TCP_RTO_MAX_MS, tuning.retransmission_cap);
    if (error == 0) return RetransmissionCap::Applied;
    if (error == ENOPROTOOPT) return RetransmissionCap::NotAvailable;
    return support::make_error(std::string("TCP_RTO_MAX_MS: ") + std::strerror(error));
}

}  // namespace recording::transport
