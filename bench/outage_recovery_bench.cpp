// Measures how long the upload session takes to bring its queued audio through once a cut
// path returns: streams 100 ms chunks to a service on loopback, drops every packet of that
// connection in the input hook for the outage (as a real network loses them), restores the
// path and times until the last chunk offered before the return has arrived. Needs root and
// nft; run it in a private network namespace (measure_outage_recovery.py does).
// Usage: outage_recovery_bench OUTAGE_SECONDS cap|nocap
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_service.hpp"
#include "recording/upload/live_feed.hpp"
#include "recording/upload/upload_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto chunk_interval = 100ms;
constexpr std::size_t chunk_bytes = 3200;  // 100 ms of 16 kHz mono 16-bit PCM.
constexpr auto before_cut = 5s;
constexpr auto after_return_limit = 200s;

bool nft(const std::string& commands) {
    const std::string line = "nft -f - <<'EOF'\n" + commands + "\nEOF\n";
    return std::system(line.c_str()) == 0;
}

std::string cut_rules(std::uint16_t port) {
    const std::string table = "cut_" + std::to_string(port);
    return "table inet " + table +
           " {\n chain in {\n  type filter hook input priority 0; policy accept;\n"
           "  tcp dport " +
           std::to_string(port) + " drop\n  tcp sport " + std::to_string(port) + " drop\n }\n}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTAGE_SECONDS cap|nocap\n", argv[0]);
        return 2;
    }
    const auto outage = std::chrono::seconds(std::atoi(argv[1]));
    const bool cap = std::string(argv[2]) == "cap";
    const auto total_chunks =
        static_cast<std::size_t>((before_cut + outage + after_return_limit) / chunk_interval + 10);

    bench::BenchService service(total_chunks);
    recording::upload::LiveFeed feed;
    recording::upload::UploadParams params;
    params.feed = feed.take_reader();
    params.ws_url = "ws://127.0.0.1:" + std::to_string(service.port()) + "/bench";
    auto settings = recording::upload::default_session_settings();
    if (!cap) settings.client.retransmission_cap = 0ms;
    std::string session_error;  // Read once the thread has been joined, or session_over set.
    std::atomic<bool> session_over{false};
    std::thread recording_thread([&, params = std::move(params)]() mutable {
        const auto result = recording::upload::run_upload_session(std::move(params), settings);
        if (!result.ok()) {
            session_error = result.error_text();
        } else if (result.value().error) {
            session_error = *result.value().error;
        }
        session_over = true;
    });
    while (!service.ready_sent()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);

    std::uint64_t offered = 0;
    auto next_offer = Clock::now();
    const auto offer_due = [&] {
        while (Clock::now() >= next_offer) {
            recording::AudioChunk chunk(chunk_bytes, 0);
            std::memcpy(chunk.data(), &offered, sizeof offered);
            feed.push(std::move(chunk));
            ++offered;
            next_offer += chunk_interval;
        }
    };

    const auto cut_at = Clock::now() + before_cut;
    while (Clock::now() < cut_at) {
        offer_due();
        std::this_thread::sleep_for(5ms);
    }
    if (!nft(cut_rules(service.port()))) return 1;
    const auto restore_at = Clock::now() + outage;
    while (Clock::now() < restore_at) {
        offer_due();
        std::this_thread::sleep_for(5ms);
    }
    if (!nft("delete table inet cut_" + std::to_string(service.port()))) return 1;
    const auto restored = Clock::now();
    const std::uint64_t queued_at_return = offered;

    bool drained = false;
    while (Clock::now() - restored < after_return_limit && !session_over) {
        offer_due();
        if (service.binary_frames() >= queued_at_return) {
            drained = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - restored).count();
    feed.end(0);
    recording_thread.join();
    if (drained) {
        std::printf("outage %lld s, %s: queue drained %.1f s after the path returned\n",
                    static_cast<long long>(outage.count()), cap ? "cap" : "no cap", seconds);
    } else {
        std::printf("outage %lld s, %s: not drained (%s) %.1f s after the path returned\n",
                    static_cast<long long>(outage.count()), cap ? "cap" : "no cap",
                    session_error.empty() ? "gave up" : session_error.c_str(), seconds);
    }
    std::fflush(stdout);
    return 0;
}
