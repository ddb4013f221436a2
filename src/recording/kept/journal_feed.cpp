#include "recording/kept/journal_feed.hpp"

#include <utility>

namespace recording::kept {

support::Result<std::unique_ptr<JournalFeed>> JournalFeed::open(const std::filesystem::path& path,
                                                                const journal::JournalKeys& keys) {
    // One pass for the totals, so the progress and the end are known before the first chunk.
    auto summary = journal::summarize(path, keys);
    if (!summary) return summary.error();
    auto reader = journal::JournalReader::open(path, keys);
    if (!reader) return reader.error();
    return std::unique_ptr<JournalFeed>(new JournalFeed(std::move(reader.value()),
                                                        summary.value().audio_bytes,
                                                        summary.value().duration_seconds()));
}

upload::FeedRead JournalFeed::read() {
    for (;;) {
        auto item = m_reader.next();
        if (!item) return upload::FeedFailed{item.error_text()};
        if (auto* audio = std::get_if<journal::AudioRecord>(&item.value())) {
            return AudioChunk(audio->pcm.begin(), audio->pcm.end());
        }
        // The End record says how long; the journal's finish follows it.
        if (std::holds_alternative<journal::JournalFinished>(item.value())) {
            return upload::FeedEnded{m_duration_seconds};
        }
    }
}

}  // namespace recording::kept
