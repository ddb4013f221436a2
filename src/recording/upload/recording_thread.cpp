#include "recording/upload/recording_thread.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "recording/upload/live_feed.hpp"
#include "recording/upload/upload_session.hpp"

namespace recording {

namespace {

// How often the forwarder looks at the channels, which cannot wake it.
constexpr std::chrono::milliseconds forward_interval{5};

bool forward_audio(Receiver<AudioChunk>& audio, upload::LiveFeed& feed) {
    bool moved = false;
    for (auto chunk = audio.try_receive(); chunk.status == ReceiveStatus::Message;
         chunk = audio.try_receive()) {
        feed.push(std::move(*chunk.message));
        moved = true;
    }
    return moved;
}

// Moves the capture side's chunks into the feed, then the StopRequest, after every chunk
// queued before it, as its end. Ends with the session.
void forward(Receiver<AudioChunk>& audio, Receiver<StopRequest>& stop, upload::LiveFeed feed,
             const std::atomic<bool>& session_over) {
    while (!session_over.load()) {
        const bool moved = forward_audio(audio, feed);
        if (auto request = stop.try_receive(); request.status == ReceiveStatus::Message) {
            // Capture stopped before the StopRequest was sent: what it made until then is
            // the end of the recording.
            forward_audio(audio, feed);
            feed.end(request.message->duration_seconds);
            return;
        }
        if (!moved) std::this_thread::sleep_for(forward_interval);
    }
}

}  // namespace

SessionResult recording_thread_main(SessionParams params, const upload::ProxyFinder& proxies) {
    try {
        auto settings = upload::default_session_settings();
        settings.proxies = proxies;
        upload::LiveFeed feed;
        upload::UploadParams upload;
        upload.feed = feed.take_reader();
        upload.ws_url = std::move(params.ws_url);
        upload.cancel = params.cancel;
        upload.on_network_change = std::move(params.on_network_change);
        std::atomic<bool> session_over = false;
        std::thread forwarder(
            [&] { forward(params.audio_receiver, params.stop_receiver, feed, session_over); });
        SessionResult result = upload::run_upload_session(std::move(upload), settings);
        session_over = true;
        forwarder.join();
        params.audio_receiver.release();
        params.stop_receiver.release();
        return result;
    } catch (...) {
        // No failure may end the thread without a result for stop_recording.
        return support::make_error("录音线程异常");
    }
}

}  // namespace recording
