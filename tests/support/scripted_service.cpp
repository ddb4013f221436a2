/*
 * Implements the loopback WebSocket service that tests script. `ScriptedServer` binds a listener
 * on a port the kernel picks and starts a thread. That thread accepts connections one at a time
 * and passes each to the script as a `Peer`, together with its zero-based index. `Peer` does
 * blocking reads and writes with 10 s limits, sends the HTTP upgrade reply, and encodes and
 * decodes frames. Protocol deviations go to the `FailureReport` instead of being thrown. Bytes
 * read past the end of the request are kept in `m_pending` so later reads see them first.
 * Exceptions from the script are reported, not propagated, so the serve loop keeps running until
 * destruction.
 */
#include "scripted_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "recording/websocket/opening_handshake.hpp"

namespace scripted_service {

namespace {

// When the limit passes, a blocked `recv` fails with `EAGAIN`; `read_some` turns this into a
// `runtime_error`, which `serve` reports.
void set_time_limits(int socket) {
    timeval limit{10, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

// The `Peer` owns the socket from here on and closes it in its destructor.
Peer::Peer(int socket, FailureReport report) : m_socket(socket), m_report(std::move(report)) {
    set_time_limits(socket);
}

Peer::~Peer() {
    close();
}

// Setting -1 marks the socket closed. This makes `close` and `reset` idempotent and stops the
// destructor from closing the descriptor a second time.
void Peer::close() {
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

// Linger on with a zero timeout makes close discard unsent data and send a RST, so the client sees
// a reset instead of end of stream.
void Peer::reset() {
    if (m_socket < 0) return;
    const linger abort_on_close{1, 0};
    setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close();
}

void Peer::set_receive_buffer(int bytes) {
    setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Serves buffered bytes before touching the socket. It may return fewer bytes than asked.
std::size_t Peer::read_some(char* data, std::size_t size) {
    if (!m_pending.empty()) {
        const std::size_t count = std::min(size, m_pending.size());
        std::memcpy(data, m_pending.data(), count);
        m_pending.erase(0, count);
        return count;
    }
    const ssize_t count = ::recv(m_socket, data, size, 0);
    // 0 means the client shut down in order. `ECONNRESET` is treated the same way, so either one
    // ends the script with `PeerClosed`. Every other error, including the timeout, becomes a
    // `runtime_error`.
    if (count == 0) throw PeerClosed();
    if (count < 0) {
        if (errno == ECONNRESET) throw PeerClosed();
        throw std::runtime_error(std::string("service read failed: ") + std::strerror(errno));
    }
    return static_cast<std::size_t>(count);
}

// Loops because each `read_some` may deliver only part of what is needed.
void Peer::read_exact(char* data, std::size_t size) {
    while (size > 0) {
        const std::size_t count = read_some(data, size);
        data += count;
        size -= count;
    }
}

std::string Peer::read_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    read_exact(bytes.data(), count);
    return bytes;
}

// Reads in 4096-byte chunks until a blank line. A chunk can also hold the start of the first
// frame. That excess comes earlier in the stream than anything still left in `m_pending`, so it is
// put in front. For example, a read that yields the request plus 6 frame bytes leaves those 6
// bytes buffered.
std::string Peer::read_request() {
    std::string request;
    char buffer[4096];
    for (;;) {
        // Searching the whole accumulated text each time finds a terminator even when it is split
        // across two reads.
        const std::size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
            m_pending = request.substr(end + 4) + m_pending;
            request.resize(end + 4);
            return request;
        }
        request.append(buffer, read_some(buffer, sizeof buffer));
    }
}

// The header must appear with exactly this spelling and a single space. Each extra header must end
// in CRLF, and the final CRLF ends the header block.
void Peer::accept_upgrade(const std::string& request, std::string_view extra_headers) {
    static constexpr std::string_view name = "Sec-WebSocket-Key: ";
    const std::size_t start = request.find(name) + name.size();
    const std::string key = request.substr(start, request.find("\r\n", start) - start);
    write_raw(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        recording::websocket::websocket_accept_for(key) + "\r\n" + std::string(extra_headers) +
        "\r\n");
}

// `send` may write only part of the data, so the loop continues. `MSG_NOSIGNAL` turns a write to a
// closed client into an `EPIPE` error instead of a `SIGPIPE` that would end the test process.
void Peer::write_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count <= 0)
            throw std::runtime_error(std::string("service write failed: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

// The first byte holds FIN (0x80) and the opcode (low 4 bits). The second byte holds the mask bit
// and a 7-bit length. A length of 126 means a 16-bit big-endian length follows; 127 means a 64-bit
// one. Example: 126 followed by 0x01 0x00 gives 256.
Frame Peer::read_frame() {
    unsigned char head[2];
    read_exact(reinterpret_cast<char*>(head), 2);
    Frame frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0f;
    frame.masked = (head[1] & 0x80) != 0;
    std::uint64_t length = head[1] & 0x7f;
    if (length >= 126) {
        unsigned char extended[8];
        const std::size_t bytes = length == 126 ? 2 : 8;
        read_exact(reinterpret_cast<char*>(extended), bytes);
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
    }
    // Violations are only reported; the frame is still read and returned. An unmasked frame
    // carries no mask bytes.
    if (!frame.masked) m_report("every client frame must be masked");
    // Bits 0x70 are the three reserved bits.
    if ((head[0] & 0x70) != 0) m_report("no extension bits");
    if (frame.masked) read_exact(reinterpret_cast<char*>(frame.mask.data()), 4);
    frame.payload.resize(length);
    read_exact(frame.payload.data(), length);
    // Unmasks each byte by XOR with `mask[i % 4]`.
    if (frame.masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ frame.mask[i % 4]);
    return frame;
}

// Frames from the service carry no mask bit. Example: 300 payload bytes encode as 126, 0x01, 0x2c.
// Pass `fin` false to send a fragment that continuation frames finish.
void Peer::send_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::uint64_t length = payload.size();
    if (length < 126) {
        frame += static_cast<char>(length);
    } else if (length <= 0xffff) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length & 0xff);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((length >> shift) & 0xff);
    }
    write_raw(frame);
    write_raw(payload);
}

void Peer::expect_eof() {
    try {
        for (;;) {
            const Frame frame = read_frame();
            m_report("unexpected frame, opcode " + std::to_string(frame.opcode) + ": " +
                     frame.payload.substr(0, 80));
        }
    } catch (const PeerClosed&) {
    }
}

// The flag is set under the mutex, so a waiter cannot miss the notify between checking and
// sleeping. `m_set` is never cleared, so every later wait returns at once.
void Signal::notify() {
    std::lock_guard lock(m_mutex);
    m_set = true;
    m_changed.notify_all();
}

// Returns false if the limit passes without a notify.
bool Signal::wait(std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_set; });
}

// The zeroed address has port 0, so the kernel picks a free port and `getsockname` reads it back.
// The thread starts last because `serve` uses `m_listener`.
ScriptedServer::ScriptedServer(Script script, FailureReport report, Family family)
    : m_script(std::move(script)), m_report(std::move(report)), m_family(family) {
    m_listener = ::socket(family == Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    if (family == Family::V4) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("bind failed");
        socklen_t size = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("bind failed");
        socklen_t size = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin6_port);
    }
    ::listen(m_listener, 8);
    m_thread = std::thread([this] { serve(); });
}

// `serve` sees the flag within one 20 ms poll. The join also waits for a running script to return,
// and the listener is closed only after that.
ScriptedServer::~ScriptedServer() {
    m_stopping = true;
    m_thread.join();
    ::close(m_listener);
}

// An IPv6 literal must sit in brackets inside a URL.
std::string ScriptedServer::url(std::string_view path) const {
    const std::string host = m_family == Family::V4 ? "127.0.0.1" : "[::1]";
    return "ws://" + host + ":" + std::to_string(m_port) + std::string(path);
}

// The 20 ms poll timeout keeps the stop flag checked regularly. Connections are handled one after
// another on this thread, and each `Peer` closes its socket when the iteration ends.
void ScriptedServer::serve() {
    while (!m_stopping) {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int socket = ::accept(m_listener, nullptr, nullptr);
        if (socket < 0) continue;
        const int index = m_connections++;
        Peer peer(socket, m_report);
        try {
            m_script(peer, index);
        } catch (const PeerClosed&) {
            m_report("the client closed connection " + std::to_string(index) + " early");
        } catch (const std::exception& error) {
            m_report(std::string("service script failed: ") + error.what());
        }
    }
}

std::uint16_t unused_port() {
    // Binding to port 0 and closing again leaves a port on which nothing listens.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(probe);
    return ntohs(address.sin_port);
}

}  // namespace scripted_service
