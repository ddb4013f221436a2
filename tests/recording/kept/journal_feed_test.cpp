#include "recording/kept/journal_feed.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/recordings_folder.hpp"

namespace recording::kept {
namespace {

journal::MasterKey new_key() {
    return std::move(journal::MasterKey::generate().value());
}

AudioChunk chunk_number(int number, std::size_t size = 320) {
    return AudioChunk(size, static_cast<std::uint8_t>(number));
}

// What a later upload reads of a journal, to its end or failure.
struct Read {
    std::vector<AudioChunk> chunks;
    std::optional<std::uint64_t> ended_with;
    std::optional<std::string> failed_with;
};

Read read_all(upload::AudioFeed& feed) {
    Read read;
    for (int step = 0; step < 100000; ++step) {
        upload::FeedRead item = feed.read();
        if (auto* chunk = std::get_if<AudioChunk>(&item)) {
            read.chunks.push_back(std::move(*chunk));
        } else if (auto* ended = std::get_if<upload::FeedEnded>(&item)) {
            read.ended_with = ended->duration_seconds;
            break;
        } else if (auto* failed = std::get_if<upload::FeedFailed>(&item)) {
            read.failed_with = failed->text;
            break;
        } else {
            ADD_FAILURE() << "a kept journal has its audio at hand";
            break;
        }
    }
    return read;
}

class KeptJournalFeed : public testing::Test {
protected:
    KeptJournalFeed() {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        start.id = journal::make_journal_id().value();
        start.api_base = "https://clinic.test/api/v1";
        start.employee_id = 7;
        path = folder / (start.id + ".journal");
    }
    ~KeptJournalFeed() override { std::filesystem::remove_all(folder); }

    // A journal of `count` chunks of `size` bytes, with an End record when `end` is given.
    void write(int count, std::size_t size, std::optional<journal::EndInfo> end) {
        auto writer = journal::JournalWriter::create(path, key, start);
        ASSERT_TRUE(writer) << writer.error_text();
        for (int number = 1; number <= count; ++number) {
            ASSERT_TRUE(writer.value().append_audio(chunk_number(number, size)));
        }
        if (end) {
            ASSERT_TRUE(writer.value().append_end(*end));
        }
        ASSERT_TRUE(writer.value().close());
    }

    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("journal-feed-" + std::to_string(::getpid()));
    std::filesystem::path path;
    journal::StartInfo start;
    journal::JournalKeys keys{new_key()};
    const journal::MasterKey& key = keys.sealing();
};

// The whole audio in order, then the end with the End record's duration.
TEST_F(KeptJournalFeed, GivesEveryChunkInOrderThenTheRecordedDuration) {
    write(50, 320, journal::EndInfo{7, "网络中断"});
    auto feed = JournalFeed::open(path, keys);
    ASSERT_TRUE(feed) << feed.error_text();
    EXPECT_EQ(feed.value()->total_bytes(), 50u * 320u);
    EXPECT_EQ(feed.value()->start(), start);
    const Read read = read_all(*feed.value());
    ASSERT_EQ(read.chunks.size(), 50u);
    for (int number = 1; number <= 50; ++number)
        EXPECT_EQ(read.chunks[number - 1], chunk_number(number));
    EXPECT_EQ(read.ended_with, 7u);
    // An ended feed keeps saying so.
    EXPECT_TRUE(std::holds_alternative<upload::FeedEnded>(feed.value()->read()));
}

// A journal its app left in a crash: no End record and a torn last record. What was whole
// goes out, and the duration comes from the audio (bytes / 32000, rounded).
TEST_F(KeptJournalFeed, AJournalLeftByACrashEndsWithTheDurationOfItsAudio) {
    write(48, 32000, std::nullopt);  // 48 s
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
    auto feed = JournalFeed::open(path, keys);
    ASSERT_TRUE(feed) << feed.error_text();
    const Read read = read_all(*feed.value());
    EXPECT_EQ(read.chunks.size(), 47u);
    EXPECT_EQ(read.ended_with, 47u);
    EXPECT_EQ(feed.value()->total_bytes(), 47u * 32000u);
}

// Damage before the end, or a key that is not the journal's: nothing ends the upload as if
// the recording were whole.
TEST_F(KeptJournalFeed, DamageOrAnotherKeyNeverEndsAsAWholeRecording) {
    write(10, 320, journal::EndInfo{1, "x"});
    EXPECT_FALSE(JournalFeed::open(path, journal::JournalKeys(new_key())));

    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(journal::header_size + 400));
    file.put('\x5a');
    file.close();
    auto feed = JournalFeed::open(path, keys);
    if (!feed) return;  // refused at once: as good
    const Read read = read_all(*feed.value());
    EXPECT_FALSE(read.ended_with.has_value());
    EXPECT_TRUE(read.failed_with.has_value());
}

}  // namespace
}  // namespace recording::kept
