/*
 * Implements the capture layer on RtAudio. Each query makes a fresh RtAudio instance on the
 * backend that default_input_device stored in m_api, so all of them read the same device indices.
 * Each stream owns an instance of its own. default_input_device prefers PulseAudio when it is
 * compiled in and a server answers, and rejects a missing or monitor default source.
 * build_input_stream opens an RtAudioInputStream; its start runs the stream. RtAudio's error
 * callback carries no stream, so thread-local pointers route each error either into the result of
 * the current start or close call, or to the stream's error callback, once per stream.
 */
#include "recording/capture/rtaudio_capture.hpp"

#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "recording/capture/pulse_default_source.hpp"

namespace recording {
namespace {

// About 10 ms per buffer: RtAudio's PulseAudio backend spins without delivering when it is
// given no buffer size, and short buffers keep the stream close to real time.
constexpr unsigned int buffers_per_second = 100;
// Asked of RtAudio as its buffer count, next to the buffer size that open derives from the rate.
constexpr unsigned int number_of_buffers = 4;

// Whether this RtAudio build has the PulseAudio backend; only then is the server asked for its
// default source.
bool pulse_is_compiled() {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    return std::find(apis.begin(), apis.end(), RtAudio::LINUX_PULSE) != apis.end();
}

std::unique_ptr<RtAudio> make_rtaudio(int api) {
    auto audio = std::make_unique<RtAudio>(static_cast<RtAudio::Api>(api));
    // The program's only diagnostic line is the capture error; RtAudio stays quiet.
    audio->showWarnings(false);
    return audio;
}

// A missing or invalid device becomes the layer's device-not-available text. Every other RtAudio
// error keeps its own message as a backend-specific error.
std::string describe(const RtAudioError& error) {
    if (error.getType() == RtAudioError::INVALID_DEVICE ||
        error.getType() == RtAudioError::NO_DEVICES_FOUND) {
        return std::string(device_not_available_text);
    }
    return backend_specific_error_text(error.getMessage());
}

class RtAudioInputStream;

// RtAudio's error callback carries no user data. Errors of a running stream arrive on its
// capture thread, which the data callback marks; errors of start and close arrive on the
// calling thread, which marks itself for the length of the call.
thread_local RtAudioInputStream* t_capture_thread_stream = nullptr;
thread_local RtAudioInputStream* t_calling_thread_stream = nullptr;

// Owns its RtAudio instance and both callbacks. RtAudio is handed the object's address as user
// data, so copying is deleted and the object stays where it was built.
class RtAudioInputStream final : public InputStream {
public:
    RtAudioInputStream(std::unique_ptr<RtAudio> audio, std::uint16_t channel_count,
                       DataCallback data_callback, ErrorCallback error_callback)
        : m_audio(std::move(audio)),
          m_channel_count(channel_count),
          m_data_callback(std::move(data_callback)),
          m_error_callback(std::move(error_callback)) {}

    RtAudioInputStream(const RtAudioInputStream&) = delete;
    RtAudioInputStream& operator=(const RtAudioInputStream&) = delete;

    // The close runs inside a CallScope, so an error it raises lands in m_call_error rather than
    // in the error callback. The RtAudio instance is destroyed before the scope ends.
    ~RtAudioInputStream() override {
        {
            CallScope scope(this);
            try {
                // Joins the capture thread, so no callback runs after this.
                if (m_audio->isStreamOpen()) m_audio->closeStream();
            } catch (const std::exception&) {
                // A failing close leaves nothing to recover; the stream is gone either way.
            }
            m_audio.reset();
        }
        // Released in the body, after the RtAudio instance is gone, so no capture thread can still
        // be calling them when they and what they own are freed.
        m_data_callback = DataCallback();
        m_error_callback = nullptr;
    }

    // Opens, without starting, an input-only stream on a device index. Every failure comes back as
    // the status, never through the error callback.
    support::Status open(unsigned int device, unsigned int sample_rate) {
        RtAudio::StreamParameters parameters;
        parameters.deviceId = device;
        parameters.nChannels = m_channel_count;
        parameters.firstChannel = 0;
        RtAudio::StreamOptions options;
        options.numberOfBuffers = number_of_buffers;
        // About a hundredth of a second: 48000 Hz gives 480 frames and 44100 Hz gives 441; rates
        // below 100 Hz still get one frame. openStream may change the value through the pointer.
        unsigned int buffer_frames = std::max(1u, sample_rate / buffers_per_second);
        // Which callback alternative was handed in fixes the sample type, so the cast in on_data
        // matches what RtAudio delivers.
        const RtAudioFormat format = std::holds_alternative<DataCallbackF32>(m_data_callback)
                                         ? RTAUDIO_FLOAT32
                                         : RTAUDIO_SINT16;
        try {
            // The index came from an earlier instance; a shorter device list now means the device
            // has gone.
            if (device >= m_audio->getDeviceCount()) {
                return support::make_error(std::string(device_not_available_text));
            }
            // Until the stream is open RtAudio reports failures by throwing.
            m_audio->openStream(nullptr, &parameters, format, sample_rate, &buffer_frames,
                                &RtAudioInputStream::on_data, this, &options,
                                &RtAudioInputStream::on_error);
        } catch (const RtAudioError& error) {
            return support::make_error(describe(error));
        }
        // An open that neither threw nor left the stream open still counts as a failure.
        if (!m_audio->isStreamOpen()) {
            return support::make_error(backend_specific_error_text("the stream did not open"));
        }
        return {};
    }

    // A start can fail in three ways: RtAudio throws, on_error reports into m_call_error while the
    // scope is active, or the call returns with the stream not running.
    support::Status start() override {
        CallScope scope(this);
        try {
            m_audio->startStream();
        } catch (const RtAudioError& error) {
            return start_error(error.getType(), error.getMessage());
        }
        if (m_call_error) return support::make_error(*m_call_error);
        if (!m_audio->isStreamRunning()) {
            return support::make_error(backend_specific_error_text("the stream did not start"));
        }
        return {};
    }

private:
    // Marks the current thread as making a call on this stream and clears the previous call's
    // error, so on_error records into m_call_error. The mark is cleared on every exit.
    class CallScope {
    public:
        explicit CallScope(RtAudioInputStream* stream) {
            stream->m_call_error.reset();
            t_calling_thread_stream = stream;
        }
        ~CallScope() { t_calling_thread_stream = nullptr; }
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;
    };

    // A device gone at start gets its own wording, apart from describe's; any other error keeps
    // RtAudio's message.
    static support::Status start_error(RtAudioError::Type type, const std::string& text) {
        if (type == RtAudioError::INVALID_DEVICE) {
            return support::make_error(
                "the device associated with the stream is no longer available");
        }
        return support::make_error(backend_specific_error_text(text));
    }

    // Runs on RtAudio's capture thread. The buffer holds frames × channels interleaved samples of
    // the type chosen in open; for example, 480 stereo frames give 960 samples.
    static int on_data(void*, void* input, unsigned int frames, double, RtAudioStreamStatus,
                       void* user_data) {
        auto* stream = static_cast<RtAudioInputStream*>(user_data);
        // Set on every buffer, because on_error on this same thread has no other way to find the
        // stream.
        t_capture_thread_stream = stream;
        // After a stream error no buffer is delivered: returning 1 stops the stream.
        if (stream->m_failed.load(std::memory_order_acquire)) return 1;
        // A call without input data is skipped; the stream goes on.
        if (!input) return 0;
        const std::size_t count = static_cast<std::size_t>(frames) * stream->m_channel_count;
        try {
            if (auto* f32 = std::get_if<DataCallbackF32>(&stream->m_data_callback)) {
                (*f32)(std::span<const float>(static_cast<const float*>(input), count));
            } else if (auto* i16 = std::get_if<DataCallbackI16>(&stream->m_data_callback)) {
                (*i16)(
                    std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), count));
            }
        } catch (...) {
            // Nothing may unwind into RtAudio's thread; the buffer is lost, capture goes on.
        }
        return 0;
    }

    // While a call scope is active on this thread, the call takes the first error and the error
    // callback hears nothing. Otherwise the capture thread's mark names the stream. The exchange
    // lets only the first error through, and m_failed then makes on_data stop the stream.
    static void on_error(RtAudioError::Type type, const std::string& text) {
        if (RtAudioInputStream* stream = t_calling_thread_stream) {
            if (!stream->m_call_error) {
                stream->m_call_error = start_error(type, text).error_text();
            }
            return;
        }
        RtAudioInputStream* stream = t_capture_thread_stream;
        if (!stream || stream->m_failed.exchange(true, std::memory_order_acq_rel)) return;
        const std::string description = pulse_text_means_vanished(text)
                                            ? std::string(device_not_available_text)
                                            : backend_specific_error_text(text);
        try {
            if (stream->m_error_callback) stream->m_error_callback(description);
        } catch (...) {
            // Nothing may unwind into RtAudio's thread.
        }
    }

    // PulseAudio kills a recording stream whose source goes away.
    static bool pulse_text_means_vanished(const std::string& text) {
        return text.find("Entity killed") != std::string::npos ||
               text.find("No such entity") != std::string::npos;
    }

    std::unique_ptr<RtAudio> m_audio;
    std::uint16_t m_channel_count;
    DataCallback m_data_callback;
    ErrorCallback m_error_callback;
    // Set by the first stream error on the capture thread; on_data checks it before each buffer.
    std::atomic<bool> m_failed{false};
    // The first error of the current start or close call; each CallScope clears it.
    std::optional<std::string> m_call_error;
};

// Picks one format from the device's native format bits: 32-bit float first, then 16-bit integer,
// then the wider and narrower ones. nullopt when none of these bits is set.
std::optional<SampleFormat> preferred_format(RtAudioFormat native_formats) {
    if (native_formats & RTAUDIO_FLOAT32) return SampleFormat::F32;
    if (native_formats & RTAUDIO_SINT16) return SampleFormat::I16;
    // Named by what the device offers; 24-bit samples travel in 32-bit words.
    if (native_formats & RTAUDIO_SINT32) return SampleFormat::I32;
    if (native_formats & RTAUDIO_SINT24) return SampleFormat::I32;
    if (native_formats & RTAUDIO_FLOAT64) return SampleFormat::F64;
    if (native_formats & RTAUDIO_SINT8) return SampleFormat::I8;
    return std::nullopt;
}

}  // namespace

// An answering PulseAudio server decides. No default source, or a monitor, means no device;
// otherwise the Pulse backend is used. Without a server, or without Pulse compiled in, RtAudio
// picks its backend. The backend actually used is stored in m_api, so the later calls look up the
// same device index.
std::optional<InputDevice> RtAudioCaptureLayer::default_input_device() {
    int api = RtAudio::UNSPECIFIED;
    if (pulse_is_compiled()) {
        if (auto source = query_pulse_default_source()) {
            if (source->name.empty() || source->is_monitor) return std::nullopt;
            api = RtAudio::LINUX_PULSE;
        }
    }
    try {
        auto audio = make_rtaudio(api);
        const unsigned int count = audio->getDeviceCount();
        // An empty list, a default index out of range, an unprobed device, a device without inputs
        // or any exception all give no device.
        if (count == 0) return std::nullopt;
        const unsigned int index = audio->getDefaultInputDevice();
        if (index >= count) return std::nullopt;
        const RtAudio::DeviceInfo info = audio->getDeviceInfo(index);
        if (!info.probed || info.inputChannels == 0) return std::nullopt;
        m_api = audio->getCurrentApi();
        return InputDevice{index, info.name};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads the device again on a fresh instance of the same backend. The rate is the preferred one,
// else the highest listed: rates 44100 and 48000 with no preference give 48000.
support::Result<InputConfig> RtAudioCaptureLayer::default_input_config(const InputDevice& device) {
    try {
        auto audio = make_rtaudio(m_api);
        if (device.id >= audio->getDeviceCount()) {
            return support::make_error(std::string(device_not_available_text));
        }
        const RtAudio::DeviceInfo info = audio->getDeviceInfo(device.id);
        if (!info.probed) return support::make_error(std::string(device_not_available_text));
        unsigned int sample_rate = info.preferredSampleRate;
        if (sample_rate == 0 && !info.sampleRates.empty()) {
            sample_rate = *std::max_element(info.sampleRates.begin(), info.sampleRates.end());
        }
        const auto format = preferred_format(info.nativeFormats);
        if (info.inputChannels == 0 || sample_rate == 0 || !format) {
            return support::make_error(std::string(stream_type_not_supported_text));
        }
        InputConfig config;
        // Channel counts above 65535 are capped to fit the 16-bit field.
        config.channel_count = static_cast<std::uint16_t>(std::min(info.inputChannels, 0xFFFFu));
        config.sample_rate = sample_rate;
        config.sample_format = *format;
        return config;
    } catch (const RtAudioError& error) {
        return support::make_error(describe(error));
    }
}

// Whether construction or open fails, no stream reaches the caller. A stream that failed to open
// is destroyed on return, which releases both callbacks before this returns.
support::Result<std::unique_ptr<InputStream>> RtAudioCaptureLayer::build_input_stream(
    const InputDevice& device, const StreamConfig& config, DataCallback data_callback,
    ErrorCallback error_callback) {
    std::unique_ptr<RtAudioInputStream> stream;
    try {
        stream = std::make_unique<RtAudioInputStream>(make_rtaudio(m_api), config.channel_count,
                                                      std::move(data_callback),
                                                      std::move(error_callback));
    } catch (const RtAudioError& error) {
        return support::make_error(describe(error));
    }
    if (auto opened = stream->open(device.id, config.sample_rate); !opened) {
        return opened.error();
    }
    return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace recording
