#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "support/result.hpp"

namespace recording {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// The format's short name, as it appears in the unsupported-format rejection.
std::string_view sample_format_name(SampleFormat format);

// A capture device as the layer found it; only the layer reads its id.
struct InputDevice {
    std::uint32_t id = 0;
    std::string name;
};

// The device's default input configuration.
struct InputConfig {
    std::uint16_t channel_count = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

// What an input stream is built with; the sample format follows from the data callback.
struct StreamConfig {
    std::uint16_t channel_count = 0;
    std::uint32_t sample_rate = 0;
};

// Data callbacks receive one buffer of interleaved samples per captured packet, on the
// layer's capture thread, one call at a time. The buffer is only valid during the call.
using DataCallbackF32 = std::function<void(std::span<const float>)>;
using DataCallbackI16 = std::function<void(std::span<const std::int16_t>)>;
using DataCallback = std::variant<DataCallbackF32, DataCallbackI16>;

// Called on the capture thread with a stream error; no data callback follows it.
using ErrorCallback = std::function<void(std::string_view text)>;

// The error descriptions of the layer.
inline constexpr std::string_view device_not_available_text =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view stream_type_not_supported_text =
    "The requested stream type is not supported by the device.";
std::string backend_specific_error_text(std::string_view backend_text);

// A built input stream. Destroying it closes it: the destructor returns only once no
// callback runs any more and both callbacks (with what they own) have been released.
class InputStream {
public:
    virtual ~InputStream() = default;

    // After success the data callback is called with every captured buffer.
    virtual support::Status start() = 0;
};

// The platform's audio input. Thread-safe: a call that hangs in the sound system may still be
// under way on one thread while another thread opens a new stream.
class AudioCaptureLayer {
public:
    virtual ~AudioCaptureLayer() = default;

    virtual std::optional<InputDevice> default_input_device() = 0;
    virtual support::Result<InputConfig> default_input_config(const InputDevice& device) = 0;
    // On failure both callbacks are released before this returns.
    virtual support::Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputDevice& device, const StreamConfig& config, DataCallback data_callback,
        ErrorCallback error_callback) = 0;
};

}  // namespace recording
