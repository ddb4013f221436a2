/*
 * Opens a kept journal as an audio feed and hands it to the shared upload session, with a capped
 * pace and progress turned from bytes into a percentage.
 */
#include "recording/kept/later_upload.hpp"

#include <algorithm>
#include <utility>

#include "recording/kept/journal_feed.hpp"
#include "recording/upload/upload_session.hpp"

namespace recording::kept {

SessionResult run_later_upload(LaterUpload later, const upload::SessionSettings& settings) {
    auto feed = JournalFeed::open(later.journal, *later.keys);
    if (!feed) return feed.error();
    upload::UploadParams params;
    params.feed = std::move(feed.value());
    params.ws_url = std::move(later.ws_url);
    params.cancel = later.cancel;
    params.on_progress =
        [on_progress = std::move(later.on_progress)](const upload::UploadProgress& progress) {
            if (!on_progress) return;
            const std::uint64_t total = progress.total_bytes.value_or(0);
            // With no total, or a total of zero, progress reads 100. Otherwise, for example, 300
            // of 1200 bytes sent gives 25, and the result is capped at 100.
            on_progress(total == 0 ? 100
                                   : static_cast<int>(std::min<std::uint64_t>(
                                         100, progress.bytes_sent * 100 / total)));
        };
    params.pace = later_upload_pace;
    return upload::run_upload_session(std::move(params), settings);
}

}  // namespace recording::kept
