#include "send_gate.hpp"

#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

namespace session_test {
namespace {

std::atomic<SendGate*> current_gate{nullptr};

int peer_port(int socket) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

}  // namespace

SendGate::SendGate(std::uint16_t service_port) : m_port(service_port) {
    SendGate* none = nullptr;
    if (!current_gate.compare_exchange_strong(none, this))
        throw std::logic_error("one send gate at a time");
}

SendGate::~SendGate() {
    current_gate = nullptr;
}

void SendGate::hold_if_gated(int socket) {
    if (peer_port(socket) != m_port || !m_armed.exchange(false)) return;
    m_send_attempted.notify();
    if (!m_released.wait()) return;
    // The reset may still be on its way through the loopback device; poll always reports
    // the end of a connection, whatever events it is asked for.
    pollfd ended{socket, 0, 0};
    ::poll(&ended, 1, 10'000);
}

namespace {

// Runs on the sending thread, right before the send reaches the kernel.
void hold_if_gated(int socket) {
    if (SendGate* gate = current_gate.load()) gate->hold_if_gated(socket);
}

template <class Function>
Function next_definition(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr) throw std::runtime_error(std::string("no ") + name);
    return reinterpret_cast<Function>(found);
}

}  // namespace
}  // namespace session_test

// The C library's send functions, found first by every caller in the test binary.
extern "C" ssize_t send(int socket, const void* data, size_t size, int flags) {
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const Send next = session_test::next_definition<Send>("send");
    session_test::hold_if_gated(socket);
    return next(socket, data, size, flags);
}

extern "C" ssize_t sendmsg(int socket, const struct msghdr* message, int flags) {
    using SendMessage = ssize_t (*)(int, const struct msghdr*, int);
    static const SendMessage next = session_test::next_definition<SendMessage>("sendmsg");
    session_test::hold_if_gated(socket);
    return next(socket, message, flags);
}
