/*
 * Provides a loopback WebSocket endpoint that a benchmark points an upload session at, so that the
 * session's audio frames can be counted and timestamped by arrival. The constructor binds a
 * listening socket and starts a thread that serves exactly one connection. That thread answers the
 * upgrade, takes the first frame as the start message, replies ready, then loops reading frames
 * until a close, a failed read or the destructor's shutdown. The benchmark thread polls ready_sent
 * and binary_frames while the service runs, and reads arrivals once the session is over.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "recording/session/websocket_client.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

// A minimal service: answers the upgrade, sends ready, timestamps each binary frame by the
// sequence number in its first bytes, answers pings and confirms the end message.
class BenchService {
public:
    // Each slot of m_arrivals starts as a default time_point, which callers take to mean "never
    // arrived".
    BenchService(std::size_t chunk_count) : m_arrivals(chunk_count) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port is left at zero so the kernel picks a free one; getsockname below reads back
        // which.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        ::listen(m_listener, 1);
        // Started last, so serve() sees the listener already bound and listening.
        m_thread = std::thread([this] { serve(); });
    }
    // The join waits for serve() to return.
    ~BenchService() {
        // A client that went away on a cut path may never be heard to close: end the read.
        if (m_ready_sent) ::shutdown(m_socket, SHUT_RDWR);
        m_thread.join();
        if (m_socket >= 0) ::close(m_socket);
        ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }
    bool ready_sent() const { return m_ready_sent; }
    const std::vector<Clock::time_point>& arrivals() const { return m_arrivals; }
    // Binary frames received so far; safe to read while the service runs.
    std::uint64_t binary_frames() const { return m_binary_frames; }

private:
    // recv may return fewer bytes than asked, hence the loop; a return of 0 (peer closed) or an
    // error throws, which serve() catches to end its loop.
    void read_exact(char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t count = ::recv(m_socket, data, size, 0);
            if (count <= 0) throw std::runtime_error("client went away");
            data += count;
            size -= static_cast<std::size_t>(count);
        }
    }

    std::pair<int, std::string> read_frame() {
        unsigned char head[2];
        read_exact(reinterpret_cast<char*>(head), 2);
        // The low seven bits give the length; 126 means a 16-bit length follows and 127 means a
        // 64-bit one, both big-endian. For example, 126 followed by 0x01 0x00 gives 256.
        std::uint64_t length = head[1] & 0x7f;
        if (length >= 126) {
            unsigned char extended[8];
            const std::size_t bytes = length == 126 ? 2 : 8;
            read_exact(reinterpret_cast<char*>(extended), bytes);
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
        }
        // The mask key is always read, so the frame must come from a client, which masks every
        // frame.
        unsigned char mask[4];
        read_exact(reinterpret_cast<char*>(mask), 4);
        std::string payload(length, '\0');
        read_exact(payload.data(), length);
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        // Only the opcode is returned; the FIN bit and any fragmentation are ignored.
        return {head[0] & 0x0f, payload};
    }

    // One short unmasked frame; the first byte holds FIN and the opcode.
    void send_frame(char first_byte, const std::string& payload) {
        // The second byte is the raw payload size with the mask bit clear, so this encoding holds
        // only for payloads under 126 bytes. Pings echoed back stay within that, since control
        // payloads are at most 125 bytes.
        std::string frame = {first_byte, static_cast<char>(payload.size())};
        frame += payload;
        ::send(m_socket, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // 0x81 is FIN plus the text opcode.
    void send_text(const std::string& text) { send_frame('\x81', text); }

    void serve() {
        // Accepts one connection only; a second client is never served.
        m_socket = ::accept(m_listener, nullptr, nullptr);
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t count = ::recv(m_socket, buffer, sizeof buffer, 0);
            // A client gone before the end of the headers leaves ready unsent, so the destructor
            // does not shut the socket down.
            if (count <= 0) return;
            request.append(buffer, static_cast<std::size_t>(count));
        }
        // 19 is the length of "Sec-WebSocket-Key: ", so start points at the key itself.
        const std::size_t start = request.find("Sec-WebSocket-Key: ") + 19;
        const std::string key = request.substr(start, request.find("\r\n", start) - start);
        const std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            recording::session::websocket_accept_for(key) + "\r\n\r\n";
        ::send(m_socket, answer.data(), answer.size(), MSG_NOSIGNAL);
        read_frame();  // The start message.
        send_text(R"({"type":"ready"})");
        m_ready_sent = true;
        try {
            for (;;) {
                // The time is taken right after the frame is read and before any reply, so replies
                // do not delay the timestamp.
                auto [opcode, payload] = read_frame();
                const auto now = Clock::now();
                if (opcode == 2) ++m_binary_frames;
                if (opcode == 2 && payload.size() >= sizeof(std::uint64_t)) {
                    std::uint64_t sequence = 0;
                    // The sequence is read in host byte order, matching how the benchmarks write
                    // it with memcpy. Frames shorter than eight bytes, or whose sequence is past
                    // the vector, are counted but not timestamped.
                    std::memcpy(&sequence, payload.data(), sizeof sequence);
                    if (sequence < m_arrivals.size()) m_arrivals[sequence] = now;
                } else if (opcode == 1) {
                    send_text(R"({"type":"end","recording_saved":true,"recording_id":1})");
                } else if (opcode == 8) {
                    // The loop ends without sending a close frame back.
                    break;
                } else if (opcode == 9) {
                    // The session pings a service that has been quiet; it must hear back.
                    send_frame('\x8a', payload);
                }
            }
        } catch (const std::runtime_error&) {
        }
    }

    int m_listener = -1;
    int m_socket = -1;
    std::uint16_t m_port = 0;
    // Both atomics are read from the benchmark thread while serve() writes them.
    std::atomic<bool> m_ready_sent{false};
    std::atomic<std::uint64_t> m_binary_frames{0};
    std::vector<Clock::time_point> m_arrivals;
    std::thread m_thread;
};

}  // namespace bench
