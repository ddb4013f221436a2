// Built with -ffp-contract=off: every product and sum must be rounded on its own, so that
// the chunks match the documented values bit for bit.
#include "recording/capture/capture_pipeline.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <string>

namespace recording {
namespace {

float resample_keeping_peak(ResamplerState& state, std::span<const float> samples,
                            std::vector<float>& resampled);

void process_mono_source(CaptureState& state, std::span<const float> samples) {
    downmix_to_mono(samples, state.channel_count, state.mono);
    const float peak = resample_keeping_peak(state.resampler, state.mono, state.resampled);
    if (state.outlet) {
        // A stream given up on leaves no trace: neither its level nor its chunk counts.
        if (!state.outlet->admits(state.stream_number)) return;
        if (state.activity) state.activity->record_buffer(peak, !state.resampled.empty());
        state.outlet->offer(state.stream_number, to_pcm16_le(state.resampled));
        return;
    }
    // The level is that of what the service receives, before PCM conversion saturates it.
    if (state.activity) state.activity->record_buffer(peak, !state.resampled.empty());
    // A full channel or a finished session drops the chunk; capture goes on regardless.
    (void)state.audio_sender.try_send(to_pcm16_le(state.resampled));
}

// A write to a stderr pipe whose reader is gone must not end the process through SIGPIPE,
// so the signal is held back on this thread for the write and a pending one is discarded.
void write_without_sigpipe(const std::string& line) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    const bool blocked = pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    const bool already_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

    const char* data = line.data();
    std::size_t left = line.size();
    bool broken_pipe = false;
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            broken_pipe = written < 0 && errno == EPIPE;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }

    if (broken_pipe && !already_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    if (blocked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void AudioOutlet::offer(std::uint64_t stream, AudioChunk chunk) {
    std::lock_guard lock(m_mutex);
    if (m_open_to.load(std::memory_order_relaxed) != stream) return;
    // A full channel or a finished session drops the chunk; capture goes on regardless.
    (void)m_sender.try_send(std::move(chunk));
}

void AudioOutlet::open_to(std::uint64_t stream) {
    // Under the lock: once this returns, no offer of another stream is still under way.
    std::lock_guard lock(m_mutex);
    m_open_to.store(stream, std::memory_order_release);
}

void AudioOutlet::close() {
    std::lock_guard lock(m_mutex);
    m_open_to.store(0, std::memory_order_release);
    m_sender.release();
}

double resampler_step(std::uint32_t sample_rate) {
    return static_cast<double>(sample_rate) / 16000.0;
}

std::uint32_t recording_rate(std::uint32_t first_device_rate) {
    return first_device_rate < 16000 ? first_device_rate : 16000;
}

ResamplerState resampler_for(std::uint32_t device_rate, std::uint32_t recording_rate) {
    if (recording_rate == 0 || device_rate == 0) return ResamplerState{};
    // For the first device this is resampler_step: rate / 16000.0, or 1.0 at 16 kHz or less.
    ResamplerState state;
    state.step = static_cast<double>(device_rate) / static_cast<double>(recording_rate);
    if (state.step < 1.0) state.upsampling = Upsampling::Interpolate;
    return state;
}

void on_capture_data_f32(CaptureState& state, std::span<const float> samples) {
    process_mono_source(state, samples);
}

void on_capture_data_i16(CaptureState& state, std::span<const std::int16_t> samples) {
    state.converted.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Multiplying by 2^-15 is exact: -32768 becomes -1.0.
        state.converted[i] = static_cast<float>(samples[i]) * 0x1p-15f;
    }
    process_mono_source(state, state.converted);
}

void on_capture_error(std::string_view text) {
    std::string line = "麦克风采集错误: ";
    line.append(text);
    line.push_back('\n');
    write_without_sigpipe(line);
}

void downmix_to_mono(std::span<const float> samples, std::uint64_t channel_count,
                     std::vector<float>& mono) {
    if (channel_count <= 1) {
        mono.assign(samples.begin(), samples.end());
        return;
    }
    const std::size_t count = samples.size();
    const std::size_t channels = static_cast<std::size_t>(channel_count);
    const std::size_t frames = count / channels + (count % channels != 0 ? 1 : 0);
    // A short last group is still divided by the full channel count.
    const float divisor = static_cast<float>(channel_count);
    mono.resize(frames);
    if (channels == 2 && count % 2 == 0) {
        // The common stereo case without the inner loop, whose two-step branch costs more
        // than the sums; the sum still starts from zero, so -0.0 comes out as 0.0 as above.
        for (std::size_t frame = 0; frame < frames; ++frame) {
            float sum = 0.0f;
            sum += samples[2 * frame];
            sum += samples[2 * frame + 1];
            mono[frame] = sum / divisor;
        }
        return;
    }
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const std::size_t begin = frame * channels;
        const std::size_t end = begin + channels < count ? begin + channels : count;
        float sum = 0.0f;
        for (std::size_t i = begin; i < end; ++i) sum += samples[i];
        mono[frame] = sum / divisor;
    }
}

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint64_t channel_count) {
    std::vector<float> mono;
    downmix_to_mono(samples, channel_count, mono);
    return mono;
}

namespace {

// Linear interpolation down to 16 kHz, also giving the largest magnitude among the samples
// it gives (NaN does not count). The resampler's loop waits on its position from one sample
// to the next anyway, so keeping the maximum there costs next to nothing.
float resample_keeping_peak(ResamplerState& state, std::span<const float> samples,
                            std::vector<float>& resampled) {
    float largest = 0.0f;
    const bool upsamples = state.upsampling == Upsampling::Interpolate && state.step > 0.0;
    if (state.step <= 1.0 && !(upsamples && state.step < 1.0)) {
        resampled.assign(samples.begin(), samples.end());
        for (float sample : samples) {
            const float magnitude = std::fabs(sample);
            largest = magnitude > largest ? magnitude : largest;
        }
        return largest;
    }
    const double count = static_cast<double>(samples.size());
    resampled.clear();
    resampled.reserve(static_cast<std::size_t>(std::trunc(count / state.step)) + 2);
    double position = state.position;
    while (position < count) {
        const auto index = static_cast<std::size_t>(std::floor(position));
        const float a = samples[index];
        // The last sample is held; nothing is taken from the following buffer.
        const float b = index + 1 < samples.size() ? samples[index + 1] : a;
        const auto fraction = static_cast<float>(position - static_cast<double>(index));
        const float value = (b - a) * fraction + a;
        resampled.push_back(value);
        const float magnitude = std::fabs(value);
        largest = magnitude > largest ? magnitude : largest;
        // Repeated addition, never index * step, keeps positions identical across buffers.
        position += state.step;
    }
    state.position = position - count;
    return largest;
}

}  // namespace

void resample_linear(ResamplerState& state, std::span<const float> samples,
                     std::vector<float>& resampled) {
    (void)resample_keeping_peak(state, samples, resampled);
}

std::vector<float> resample_linear(ResamplerState& state, std::span<const float> samples) {
    std::vector<float> resampled;
    resample_linear(state, samples, resampled);
    return resampled;
}

AudioChunk to_pcm16_le(std::span<const float> samples) {
    AudioChunk bytes(samples.size() * 2);
    // Through a local pointer: a byte store could alias the vector's own pointer, which
    // would otherwise be read again before every store.
    std::uint8_t* out = bytes.data();
    for (float sample : samples) {
        // Selections rather than branches. Comparisons with NaN are false, so NaN passes the
        // clamp unchanged.
        sample = sample < -1.0f ? -1.0f : sample;
        sample = sample > 1.0f ? 1.0f : sample;
        const float scaled = sample * 32767.0f;
        // NaN is the only value unequal to itself; after the clamp every other value fits.
        const int value = scaled != scaled ? 0 : static_cast<int>(scaled);
        const auto bits = static_cast<std::uint16_t>(value);
        *out++ = static_cast<std::uint8_t>(bits & 0xFFu);
        *out++ = static_cast<std::uint8_t>(bits >> 8);
    }
    return bytes;
}

}  // namespace recording
