/*
 * Shared helpers for the journal tests. TemporaryFolder gives each test a private directory that
 * is deleted afterwards. test_key, test_start and test_chunk build repeatable inputs, and the file
 * helpers read raw bytes, overwrite them and report permission bits. write_journal writes a
 * journal through JournalWriter, and read_back replays it through JournalReader into one ReadBack
 * value, so tests can compare what went in with what came out. JournalTest bundles a folder, a key
 * and a journal path for fixtures that need all three.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/journal_key.hpp"

namespace recording::journal::testing {

using Bytes = std::vector<std::uint8_t>;

// A private temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    // mkdtemp replaces the trailing XXXXXX inside the string's own buffer and creates the
    // directory with mode 0700, so the edited pattern becomes the folder's path.
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "journal-test-XXXXXX");
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TemporaryFolder() {
        // The error_code overload of remove_all keeps the destructor from throwing when the folder
        // is already gone or cannot be removed.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Fills key_size bytes as seed + 13 × index, wrapped to one byte, so seed 7 gives 7, 20, 33 and so
// on. A different seed gives a different key, which tests use as a wrong key.
inline MasterKey test_key(std::uint8_t seed = 7) {
    Bytes bytes(key_size);
    for (std::size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<std::uint8_t>(seed + index * 13);
    return MasterKey::from_bytes(bytes).value();
}

inline StartInfo test_start(std::int64_t started_at_ms = 1'765'000'000'000,
                            std::string id = "0123456789abcdef0123456789abcdef") {
    StartInfo start;
    start.id = std::move(id);
    start.api_base = "https://clinic.example.invalid/api/v1";
    start.employee_id = 42;
    start.started_at_ms = started_at_ms;
    start.client_request_id = "2f1c7a5e-3d43-4c1e-9b1a-0c7e5d1f2a3b";
    return start;
}

// A 10 ms chunk whose bytes tell which chunk it is.
inline Bytes test_chunk(std::size_t number, std::size_t size = 320) {
    // Byte i of chunk n is n × 31 + i × 7 + 1, wrapped to one byte. Chunk 0 starts 1, 8, 15 and
    // chunk 1 starts 32, 39, so swapped or repeated chunks show up in comparisons.
    Bytes chunk(size);
    for (std::size_t index = 0; index < size; ++index)
        chunk[index] = static_cast<std::uint8_t>(number * 31 + index * 7 + 1);
    return chunk;
}

inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads every byte up to end of file. A path that cannot be opened gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// lstat describes a symbolic link itself rather than its target. The 07777 mask keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits, so 0600 compares
// directly.
inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Everything a reader gives of a journal.
struct ReadBack {
    std::optional<std::string> error;
    StartInfo start;
    std::vector<Bytes> audio;
    std::optional<EndInfo> end;
    bool torn_tail_dropped = false;
};

// An open failure returns with only error set. Otherwise records are collected until the reader
// reports the journal finished. An error part way through keeps the audio and End already read
// alongside the error text.
inline ReadBack read_back(const std::filesystem::path& path, const MasterKey& key) {
    ReadBack result;
    auto reader = JournalReader::open(path, key);
    if (!reader) {
        result.error = reader.error_text();
        return result;
    }
    result.start = reader.value().start();
    while (true) {
        auto item = reader.value().next();
        if (!item) {
            result.error = item.error_text();
            return result;
        }
        if (const auto* audio = std::get_if<AudioRecord>(&item.value())) {
            result.audio.emplace_back(audio->pcm.begin(), audio->pcm.end());
        } else if (const auto* end = std::get_if<EndRecord>(&item.value())) {
            result.end = end->end;
        } else {
            // Any item that is neither audio nor End is read as JournalFinished, which ends the
            // loop.
            result.torn_tail_dropped = std::get<JournalFinished>(item.value()).torn_tail_dropped;
            return result;
        }
    }
}

// Writes a journal of `chunks` test chunks, with an End record when `end` is given.
inline void write_journal(const std::filesystem::path& path, const MasterKey& key,
                          std::size_t chunks, std::optional<EndInfo> end = std::nullopt,
                          const StartInfo& start = test_start()) {
    // The ASSERT macros here return only from this helper, not from the calling test, so a caller
    // keeps running after a failed write.
    auto writer = JournalWriter::create(path, key, start);
    ASSERT_TRUE(writer) << writer.error_text();
    for (std::size_t number = 0; number < chunks; ++number)
        ASSERT_TRUE(writer.value().append_audio(test_chunk(number)));
    if (end) {
        ASSERT_TRUE(writer.value().append_end(*end));
    }
    ASSERT_TRUE(writer.value().close());
}

// A private folder, a key and the path of one journal in it.
class JournalTest : public ::testing::Test {
protected:
    TemporaryFolder m_folder;
    MasterKey m_key = test_key();
    // Members are built in declaration order, so m_folder exists before the journal path is formed
    // inside it.
    std::filesystem::path m_path = m_folder / "0123456789abcdef0123456789abcdef.journal";
};

}  // namespace recording::journal::testing
