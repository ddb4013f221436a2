#pragma once

#include <optional>
#include <string>

namespace recording {

// The PulseAudio server's default source. A monitor (the echo of an output) is no
// microphone, so the capture layer does not take it for a capture device.
struct PulseDefaultSource {
    std::string name;  // empty when the server names no default source
    bool is_monitor = false;
};

// Asks the user's PulseAudio server; nullopt when no server answers.
std::optional<PulseDefaultSource> query_pulse_default_source();

}  // namespace recording
