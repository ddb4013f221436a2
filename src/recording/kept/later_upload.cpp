#include "recording/kept/later_upload.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "recording/kept/journal_feed.hpp"

namespace recording::kept {
namespace {

using Clock = std::chrono::steady_clock;

// How long the feeder waits before offering a chunk again to a channel that is full.
constexpr std::chrono::milliseconds full_channel_wait{10};

// Hands the journal's audio to the session's channels no faster than the pace allows.
void feed_session(JournalFeed& feed, Sender<AudioChunk>& audio, Sender<StopRequest>& stop,
                  const LaterUpload& later, const std::atomic<bool>& session_over) {
    const auto begun = Clock::now();
    const double bytes_per_second =
        static_cast<double>(journal::journal_bytes_per_second) * later_upload_pace;
    std::uint64_t fed = 0;
    int last_percent = -1;
    while (!session_over.load() && !later.cancel.stop_requested()) {
        upload::FeedRead item = feed.read();
        // A damaged journal: no end goes out, so the service keeps nothing unfinished.
        if (std::holds_alternative<upload::FeedFailed>(item)) return;
        if (auto* end = std::get_if<upload::FeedEnded>(&item)) {
            audio.release();
            (void)stop.try_send(StopRequest{end->duration_seconds});
            if (later.on_progress) later.on_progress(100);
            return;
        }
        AudioChunk chunk = std::move(std::get<AudioChunk>(item));
        const std::uint64_t size = chunk.size();
        std::this_thread::sleep_until(
            begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(fed) / bytes_per_second)));
        // The channel holds a minute of audio; it fills only while the session cannot send.
        while (audio.try_send(chunk) == SendError::Full && !session_over.load()) {
            std::this_thread::sleep_for(full_channel_wait);
        }
        fed += size;
        const std::uint64_t total = feed.total_bytes().value_or(0);
        const int percent = total == 0 ? 100 : static_cast<int>(fed * 100 / total);
        if (percent != last_percent && later.on_progress) later.on_progress(percent);
        last_percent = percent;
    }
}

}  // namespace

SessionResult run_later_upload(LaterUpload later,
                               const std::function<SessionResult(SessionParams)>& session) {
    auto feed = JournalFeed::open(later.journal, *later.key);
    if (!feed) return feed.error();
    auto [audio_sender, audio_receiver] = make_bounded_channel<AudioChunk>(live_backlog_capacity);
    auto [stop_sender, stop_receiver] = make_bounded_channel<StopRequest>(stop_channel_capacity);
    std::atomic<bool> session_over = false;
    std::thread feeder(
        [&] { feed_session(*feed.value(), audio_sender, stop_sender, later, session_over); });
    SessionResult result = session(SessionParams{
        std::move(audio_receiver), std::move(stop_receiver), later.ws_url, later.cancel, {}});
    session_over = true;
    feeder.join();
    return result;
}

}  // namespace recording::kept
