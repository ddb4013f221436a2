#include "app/recording_services.hpp"

#include "recording/capture/rtaudio_capture.hpp"
#include "recording/upload/recording_thread.hpp"
#include "shell/proxy_lookup.hpp"

namespace app {

recording::RecordingServices recording_services() {
    // Lives as long as the process: the commands use it until the very end.
    static recording::RtAudioCaptureLayer capture_layer;
    // The session takes the road the web view takes: the desktop's proxy settings. Never
    // destroyed: a recording thread that was let go may still connect while the process ends.
    static const shell::ProxyLookup* const proxy_lookup =
        shell::make_desktop_proxy_lookup().release();
    const recording::upload::ProxyFinder proxies = [](std::string_view url) {
        return proxy_lookup->proxies_for(url);
    };
    return recording::RecordingServices{capture_layer, [proxies](recording::SessionParams params) {
                                            return recording::recording_thread_main(
                                                std::move(params), proxies);
                                        }};
}

}  // namespace app
