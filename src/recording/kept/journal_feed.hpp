#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/journal_key.hpp"
#include "recording/recording_types.hpp"
#include "recording/upload/audio_feed.hpp"
#include "support/result.hpp"

namespace recording::kept {

// A kept journal's audio, from its first chunk to its end, as a later upload streams it. A
// torn tail (the app was killed) is left out; the end's duration is the End record's, else
// the audio's own. Its audio is always there to read, so it never answers "nothing yet" and
// never needs to wake its reader. Not thread-safe: the upload's thread owns it.
class JournalFeed final : public upload::AudioFeed {
public:
    static support::Result<std::unique_ptr<JournalFeed>> open(const std::filesystem::path& path,
                                                              const journal::JournalKeys& keys);

    upload::FeedRead read() override;
    void set_waker(std::function<void()>) override {}
    std::optional<std::uint64_t> total_bytes() const override { return m_audio_bytes; }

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
