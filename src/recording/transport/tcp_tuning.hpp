#pragma once

#include <chrono>
#include <cstddef>

#include "recording/transport/client_streams.hpp"
#include "support/result.hpp"

namespace recording::transport {

// How the kernel may treat the connection's TCP after an outage.
struct TcpTuning {
    // The longest pause between retransmissions; zero leaves the kernel's own.
    std::chrono::milliseconds retransmission_cap;
    // How long unacknowledged data may wait before the kernel ends the connection.
    std::chrono::milliseconds unacknowledged_limit;
};

enum class RetransmissionCap { Applied, NotAvailable, NotAsked };

// After a real loss TCP doubles its pause between retransmissions up to two minutes, so a
// path that comes back can stay unused for that long. Capping the pause brings the queued
// audio through within seconds; the kernel then also runs out of retries sooner, so the
// limit on unacknowledged data is set beyond the session's own silence rule. Fails only for
// an option the kernel should have; a kernel without the cap answers NotAvailable.
support::Result<RetransmissionCap> tune_for_outages(TcpStream& stream, const TcpTuning& tuning);

}  // namespace recording::transport
