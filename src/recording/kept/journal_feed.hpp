#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <variant>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/journal_key.hpp"
#include "recording/recording_types.hpp"
#include "support/result.hpp"

namespace recording::kept {

// The end of a kept recording's audio: how long the recording lasted.
struct FeedEnd {
    std::uint64_t duration_seconds = 0;
};

using FeedItem = std::variant<AudioChunk, FeedEnd>;

// A kept journal's audio, from its first chunk to its end, as a later upload streams it. A
// torn tail (the app was killed) is left out; the end's duration is the End record's, else
// the audio's own. Not thread-safe: the upload's thread owns it.
class JournalFeed {
public:
    static support::Result<JournalFeed> open(const std::filesystem::path& path,
                                             const journal::MasterKey& key);

    // The next chunk, then the end, which it keeps answering; an error for a damaged record.
    support::Result<FeedItem> next();
    // How much audio the journal holds, for the upload's progress.
    std::uint64_t audio_bytes() const { return m_audio_bytes; }
    const journal::StartInfo& start() const { return m_reader.start(); }

private:
    JournalFeed(journal::JournalReader reader, std::uint64_t audio_bytes,
                std::uint64_t duration_seconds)
        : m_reader(std::move(reader)),
          m_audio_bytes(audio_bytes),
          m_duration_seconds(duration_seconds) {}

    journal::JournalReader m_reader;
    std::uint64_t m_audio_bytes = 0;
    std::uint64_t m_duration_seconds = 0;
};

}  // namespace recording::kept
