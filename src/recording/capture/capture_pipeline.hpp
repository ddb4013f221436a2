#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "recording/capture/capture_activity.hpp"
#include "recording/channel.hpp"
#include "recording/recording_types.hpp"

namespace recording {

// The linear resampler's position carried from one capture buffer to the next, so one
// recording is resampled as one continuous signal.
struct ResamplerState {
    // Device frames per output sample: the device rate divided by 16000.
    double step = 1.0;
    // Read position, in input samples from the start of the next buffer, of the next output.
    double position = 0.0;
};

// What the data callback of one input stream owns. Used only on the capture thread.
struct CaptureState {
    Sender<AudioChunk> audio_sender;
    std::uint64_t channel_count = 0;
    ResamplerState resampler;
    // Where each buffer's peak level and arrival are published; none when nobody watches.
    std::shared_ptr<CaptureActivity> activity;

    // Scratch buffers kept across callbacks so that a callback allocates nothing but its chunk.
    std::vector<float> converted;
    std::vector<float> mono;
    std::vector<float> resampled;
};

// The resampler step for a device rate: rate / 16000.0.
double resampler_step(std::uint32_t sample_rate);

// The data callbacks: one AudioChunk per buffer, offered without waiting and dropped when
// the channel is full or its receiver is gone.
void on_capture_data_f32(CaptureState& state, std::span<const float> samples);
void on_capture_data_i16(CaptureState& state, std::span<const std::int16_t> samples);

// Writes "麦克风采集错误: {text}" and a line feed to standard error; changes nothing else.
void on_capture_error(std::string_view text);

// Averages each frame of interleaved samples in single precision. Counts of 0 and 1 copy.
void downmix_to_mono(std::span<const float> samples, std::uint64_t channel_count,
                     std::vector<float>& mono);
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint64_t channel_count);

// Linear interpolation down to 16 kHz; a step of 1.0 or less copies the samples unchanged.
void resample_linear(ResamplerState& state, std::span<const float> samples,
                     std::vector<float>& resampled);
std::vector<float> resample_linear(ResamplerState& state, std::span<const float> samples);

// Clamps to full scale and writes each sample as signed 16-bit little-endian PCM.
AudioChunk to_pcm16_le(std::span<const float> samples);

}  // namespace recording
