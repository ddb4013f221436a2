#include "recording/kept/journal_feed.hpp"

#include <utility>

namespace recording::kept {

support::Result<JournalFeed> JournalFeed::open(const std::filesystem::path& path,
                                               const journal::MasterKey& key) {
    // One pass for the totals, so the progress and the end are known before the first chunk.
    auto summary = journal::summarize(path, key);
    if (!summary) return summary.error();
    auto reader = journal::JournalReader::open(path, key);
    if (!reader) return reader.error();
    return JournalFeed(std::move(reader.value()), summary.value().audio_bytes,
                       summary.value().duration_seconds());
}

support::Result<FeedItem> JournalFeed::next() {
    for (;;) {
        auto item = m_reader.next();
        if (!item) return item.error();
        if (auto* audio = std::get_if<journal::AudioRecord>(&item.value())) {
            return FeedItem(AudioChunk(audio->pcm.begin(), audio->pcm.end()));
        }
        // The End record says how long; the journal's finish may follow it.
        if (std::holds_alternative<journal::JournalFinished>(item.value())) {
            return FeedItem(FeedEnd{m_duration_seconds});
        }
    }
}

}  // namespace recording::kept
