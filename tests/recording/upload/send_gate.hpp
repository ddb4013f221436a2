#pragma once

#include <atomic>
#include <cstdint>

#include "scripted_server.hpp"

namespace session_test {

// Holds the session's next send towards a scripted service until the service script lets it
// go, so the script can act at the very moment the session sends: a connection reset there
// is met by that send, with no race against the session's own pace. The test binary that
// links this file routes the C library's send and sendmsg through the gate; sends on other
// sockets pass straight through. One gate at a time; it must outlive the session it holds.
class SendGate {
public:
    explicit SendGate(std::uint16_t service_port);
    ~SendGate();
    SendGate(const SendGate&) = delete;
    SendGate& operator=(const SendGate&) = delete;

    // Service side: from now on, the next send on a socket connected to the port is held.
    void arm() { m_armed = true; }
    // Service side: waits until the session tries to send.
    bool wait_for_send() { return m_send_attempted.wait(); }
    // Service side: lets the held send go ahead once the session's socket has seen the end
    // of the connection.
    void release_after_reset() { m_released.notify(); }

    // Session side, from the send wrappers.
    void hold_if_gated(int socket);

private:
    int m_port;
    std::atomic<bool> m_armed{false};
    Signal m_send_attempted;
    Signal m_released;
};

}  // namespace session_test
