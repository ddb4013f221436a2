// Measures, on loopback, how long an audio chunk waits between its push into the live feed
// and its arrival at the service as a frame, and how much CPU the recording thread uses while
// streaming at 50 chunks per second. Usage: session_latency_bench [chunk count, default 2000]
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_service.hpp"
#include "recording/upload/live_feed.hpp"
#include "recording/upload/upload_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::BenchService;

// Takes a clock id from pthread_getcpuclockid, so the result is that thread's CPU time only. For
// example, tv_sec 2 and tv_nsec 500000000 give 2.5.
double thread_cpu_seconds(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t chunk_count = argc > 1 ? std::stoul(argv[1]) : 2000;
    constexpr auto chunk_interval = std::chrono::milliseconds(20);
    constexpr std::size_t chunk_bytes = 640;  // 20 ms of 16 kHz mono 16-bit PCM.

    // Sized so that each sequence from 0 to chunk_count - 1 has an arrival slot.
    BenchService service(chunk_count);
    recording::upload::LiveFeed feed;
    recording::upload::UploadParams params;
    params.feed = feed.take_reader();
    params.ws_url = "ws://127.0.0.1:" + std::to_string(service.port()) + "/bench";
    std::thread recording_thread([params = std::move(params)]() mutable {
        const auto result = recording::upload::run_upload_session(
            std::move(params), recording::upload::default_session_settings());
        if (!result.ok()) std::fprintf(stderr, "session failed: %s\n", result.error_text().c_str());
    });
    // Taken right after the thread is created, so the whole session's CPU use is on this clock.
    clockid_t recording_clock{};
    pthread_getcpuclockid(recording_thread.native_handle(), &recording_clock);

    while (!service.ready_sent()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Give the session time to read the ready message before timing starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<Clock::time_point> offers(chunk_count);
    const double cpu_before = thread_cpu_seconds(recording_clock);
    const auto wall_before = Clock::now();
    // Chunks are scheduled from one absolute timeline: chunk k is due at the start plus k × 20 ms,
    // so 2000 chunks span about 40 s. A late push does not shift later ones, because the next
    // sleep_until returns at once.
    auto next = Clock::now();
    for (std::uint64_t sequence = 0; sequence < chunk_count; ++sequence) {
        std::this_thread::sleep_until(next);
        next += chunk_interval;
        recording::AudioChunk chunk(chunk_bytes, 0);
        std::memcpy(chunk.data(), &sequence, sizeof sequence);
        // Stamped before the push, so the measured delay includes the time spent waiting in the
        // feed.
        offers[sequence] = Clock::now();
        feed.push(std::move(chunk));
    }
    // Lets the last frames reach the service before CPU time is read; the wall time includes this
    // pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu_seconds = thread_cpu_seconds(recording_clock) - cpu_before;
    const double wall_seconds = std::chrono::duration<double>(Clock::now() - wall_before).count();
    // The wall time is truncated to whole seconds, for example 40.3 s becomes 40.
    feed.end(static_cast<std::uint64_t>(wall_seconds));
    // Joined before arrivals are read, so the session has finished sending.
    recording_thread.join();

    const auto& arrivals = service.arrivals();
    std::vector<double> delays;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < chunk_count; ++i) {
        // A default time_point means no frame with that sequence arrived.
        if (arrivals[i] == Clock::time_point{}) {
            ++missing;
            continue;
        }
        delays.push_back(
            std::chrono::duration<double, std::milli>(arrivals[i] - offers[i]).count());
    }
    std::sort(delays.begin(), delays.end());
    // Nearest-rank lookup at index fraction × n, capped at n − 1. With 2000 delays, 0.5 picks
    // index 1000 and 0.99 picks index 1980.
    const auto at = [&](double fraction) {
        return delays.empty()
                   ? 0.0
                   : delays[std::min(delays.size() - 1,
                                     static_cast<std::size_t>(fraction * delays.size()))];
    };
    std::printf("chunks: %zu offered, %zu received, %zu missing\n", chunk_count, delays.size(),
                missing);
    std::printf("offer-to-frame delay: median %.1f ms, p99 %.1f ms, max %.1f ms\n", at(0.5),
                at(0.99), delays.empty() ? 0.0 : delays.back());
    // CPU time is given as a share of wall time. For example, 0.4 s of CPU over 40.2 s prints
    // about 1.00%.
    std::printf("recording thread CPU while streaming: %.2f%% of one core (%.3f s over %.1f s)\n",
                100.0 * cpu_seconds / wall_seconds, cpu_seconds, wall_seconds);
    return missing == 0 && !service.failed() ? 0 : 1;
}
