#include "app/recording_services.hpp"

#include "recording/capture/rtaudio_capture.hpp"
#include "recording/session/realtime_session.hpp"

namespace app {

recording::RecordingServices recording_services() {
    // Lives as long as the process: the commands use it until the very end.
    static recording::RtAudioCaptureLayer capture_layer;
    return recording::RecordingServices{capture_layer, &recording::recording_thread_main};
}

}  // namespace app
