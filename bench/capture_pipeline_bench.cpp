// The capture pipeline on 10 ms buffers. Reports how many times faster than real time one
// core processes them and how many heap allocations each callback makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "recording/capture/capture_pipeline.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counts every allocation of the process so the benchmark can report allocations per call.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

using recording::AudioChunk;
using recording::CaptureState;

template <typename Sample>
void run_pipeline(benchmark::State& bench_state, std::uint64_t channel_count,
                  std::uint32_t sample_rate) {
    auto [sender, receiver] =
        recording::make_bounded_channel<AudioChunk>(recording::audio_channel_capacity);
    CaptureState state;
    state.audio_sender = std::move(sender);
    state.channel_count = channel_count;
    state.resampler = recording::ResamplerState{recording::resampler_step(sample_rate), 0.0};
    // As in a recording: each buffer's level and arrival are published for the watch.
    state.activity = std::make_shared<recording::CaptureActivity>();

    const std::size_t frames = sample_rate / 100;
    std::vector<Sample> buffer(frames * channel_count);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const double value = 0.5 * std::sin(static_cast<double>(i / channel_count) * 0.0576);
        if constexpr (std::is_same_v<Sample, float>) {
            buffer[i] = static_cast<float>(value);
        } else {
            buffer[i] = static_cast<Sample>(value * 32767.0);
        }
    }

    // The first callback sizes the scratch buffers; steady state is what counts.
    if constexpr (std::is_same_v<Sample, float>) {
        recording::on_capture_data_f32(state, buffer);
    } else {
        recording::on_capture_data_i16(state, buffer);
    }
    (void)receiver.try_receive();

    const std::size_t allocations_before = g_allocations.load();
    for (auto _ : bench_state) {
        if constexpr (std::is_same_v<Sample, float>) {
            recording::on_capture_data_f32(state, buffer);
        } else {
            recording::on_capture_data_i16(state, buffer);
        }
        // The session's side: take the chunk so the channel never fills.
        auto chunk = receiver.try_receive();
        benchmark::DoNotOptimize(chunk);
    }
    const std::size_t allocations = g_allocations.load() - allocations_before;
    const auto iterations = static_cast<double>(bench_state.iterations());
    bench_state.counters["allocations_per_callback"] =
        static_cast<double>(allocations) / iterations;
    // Each iteration is 10 ms of audio.
    bench_state.counters["times_real_time"] =
        benchmark::Counter(iterations * 0.010, benchmark::Counter::kIsRate);
}

void BM_Stereo48kF32(benchmark::State& bench_state) {
    run_pipeline<float>(bench_state, 2, 48000);
}
void BM_Mono44k1I16(benchmark::State& bench_state) {
    run_pipeline<std::int16_t>(bench_state, 1, 44100);
}

BENCHMARK(BM_Stereo48kF32);
BENCHMARK(BM_Mono44k1I16);

}  // namespace

BENCHMARK_MAIN();
