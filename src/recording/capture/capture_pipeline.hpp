#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "recording/capture/capture_activity.hpp"
#include "recording/channel.hpp"
#include "recording/recording_types.hpp"

namespace recording {

// What a step below 1.0 does: a recording's first device at 16 kHz or less passes through
// as it is; a later device slower than the recording's rate is brought up to it.
enum class Upsampling { Copy, Interpolate };

// The linear resampler's position carried from one capture buffer to the next, so one
// recording is resampled as one continuous signal.
struct ResamplerState {
    // Device frames per output sample: the device rate divided by the recording's rate.
    double step = 1.0;
    // Read position, in input samples from the start of the next buffer, of the next output.
    double position = 0.0;
    Upsampling upsampling = Upsampling::Copy;
};

// The one sender of a recording's audio channel, shared by its streams in turn. Only the
// stream it is open to gets chunks through, so a stream given up on (closed, or still
// hanging in the sound system) never adds to the recording, however late its buffers come.
// Thread-safe; no call waits for more than another call's single offer.
class AudioOutlet {
public:
    explicit AudioOutlet(Sender<AudioChunk> sender) : m_sender(std::move(sender)) {}

    // Capture thread: whether this stream's buffers still count.
    bool admits(std::uint64_t stream) const {
        return m_open_to.load(std::memory_order_acquire) == stream;
    }
    // Capture thread: offers the chunk when the outlet is open to `stream`; dropped otherwise,
    // or when the channel is full or its receiver gone.
    void offer(std::uint64_t stream, AudioChunk chunk);
    // From now on only `stream` gets through; 0 lets none through.
    void open_to(std::uint64_t stream);
    // Lets no stream through any more and closes the channel's sending side.
    void close();

private:
    std::mutex m_mutex;
    Sender<AudioChunk> m_sender;
    std::atomic<std::uint64_t> m_open_to{0};
};

// What the data callback of one input stream owns. Used only on the capture thread.
struct CaptureState {
    // Where the chunks go: straight into the channel, or through a recording's outlet.
    Sender<AudioChunk> audio_sender;
    std::shared_ptr<AudioOutlet> outlet;
    // This stream's number at the outlet.
    std::uint64_t stream_number = 0;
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

// The rate of a recording's chunks, fixed by the device it started with: 16 kHz, or the
// device's own rate when that is lower.
std::uint32_t recording_rate(std::uint32_t first_device_rate);

// The resampler that brings a device's rate to the recording's rate. For the recording's
// first device it is exactly the one of resampler_step.
ResamplerState resampler_for(std::uint32_t device_rate, std::uint32_t recording_rate);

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

// Linear interpolation down to 16 kHz; a step of 1.0 copies the samples unchanged, and so does
// a step below 1.0 unless the state says to interpolate.
void resample_linear(ResamplerState& state, std::span<const float> samples,
                     std::vector<float>& resampled);
std::vector<float> resample_linear(ResamplerState& state, std::span<const float> samples);

// Clamps to full scale and writes each sample as signed 16-bit little-endian PCM.
AudioChunk to_pcm16_le(std::span<const float> samples);

}  // namespace recording
