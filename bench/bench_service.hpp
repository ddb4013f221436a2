#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scripted_service.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

// A minimal service: answers the upgrade, sends ready, timestamps each binary frame by the
// sequence number in its first bytes, answers pings and confirms the end message.
class BenchService {
public:
    explicit BenchService(std::size_t chunk_count)
        : m_arrivals(chunk_count),
          m_server([this](scripted_service::Peer& peer, int) { serve(peer); },
                   [this](const std::string& failure) {
                       std::fprintf(stderr, "service: %s\n", failure.c_str());
                       m_failed = true;
                   }) {}

    std::uint16_t port() const { return m_server.port(); }
    bool ready_sent() const { return m_ready_sent; }
    bool failed() const { return m_failed; }
    // Binary frames received so far; safe to read while the service runs.
    std::uint64_t binary_frames() const { return m_binary_frames; }
    // The arrivals, once the session has ended the connection.
    const std::vector<Clock::time_point>& arrivals() {
        if (!m_served.wait()) std::fprintf(stderr, "service: the connection did not end\n");
        return m_arrivals;
    }

private:
    void serve(scripted_service::Peer& peer) {
        using scripted_service::Frame;
        peer.accept_upgrade(peer.read_request());
        peer.read_frame();  // The start message.
        peer.send_text(R"({"type":"ready"})");
        m_ready_sent = true;
        try {
            for (;;) {
                const Frame frame = peer.read_frame();
                const auto now = Clock::now();
                if (frame.opcode == scripted_service::binary_opcode) ++m_binary_frames;
                if (frame.opcode == scripted_service::binary_opcode &&
                    frame.payload.size() >= sizeof(std::uint64_t)) {
                    std::uint64_t sequence = 0;
                    std::memcpy(&sequence, frame.payload.data(), sizeof sequence);
                    if (sequence < m_arrivals.size()) m_arrivals[sequence] = now;
                } else if (frame.opcode == scripted_service::text_opcode) {
                    peer.send_text(R"({"type":"end","recording_saved":true,"recording_id":1})");
                } else if (frame.opcode == scripted_service::close_opcode) {
                    break;
                } else if (frame.opcode == scripted_service::ping_opcode) {
                    // The session pings a service that has been quiet; it must hear back.
                    peer.send_frame(scripted_service::pong_opcode, frame.payload);
                }
            }
        } catch (const scripted_service::PeerClosed&) {
            // The session may end the connection without waiting for the close handshake.
        }
        m_served.notify();
    }

    std::vector<Clock::time_point> m_arrivals;
    std::atomic<bool> m_ready_sent{false};
    std::atomic<bool> m_failed{false};
    std::atomic<std::uint64_t> m_binary_frames{0};
    scripted_service::Signal m_served;
    // Last, so that its thread stops before the members it uses go.
    scripted_service::ScriptedServer m_server;
};

}  // namespace bench
