#pragma once

#include <atomic>

#include "recording/capture/audio_capture.hpp"

namespace recording {

// The capture layer over RtAudio. On a machine with a PulseAudio server the default
// capture device is that server's default source (a monitor of an output does not count);
// otherwise RtAudio's own first API with devices decides. Calls may come from several threads
// at once: a worker left behind a hung sound server may still be in one.
class RtAudioCaptureLayer final : public AudioCaptureLayer {
public:
    std::optional<InputDevice> default_input_device() override;
    support::Result<InputConfig> default_input_config(const InputDevice& device) override;
    support::Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputDevice& device, const StreamConfig& config, DataCallback data_callback,
        ErrorCallback error_callback) override;

private:
    // The RtAudio API that found the device (an RtAudio::Api value).
    std::atomic<int> m_api{0};
};

}  // namespace recording
