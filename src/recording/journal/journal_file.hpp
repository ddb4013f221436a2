#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "recording/journal/journal_format.hpp"
#include "recording/journal/journal_key.hpp"
#include "support/result.hpp"

namespace recording::journal {

// Writes the file's bytes. The seam lets tests make writes fail or fall short.
class FileOutput {
public:
    virtual ~FileOutput() = default;
    // Like write(2): bytes written, or -1 with errno set.
    virtual long write(int fd, const std::uint8_t* data, std::size_t size) = 0;
};

// Appends sealed records to a new journal. Not thread-safe: one thread (the journal
// thread) owns it. Each record goes out in one write of its full bytes; after a failed or
// short write the file is cut back to the last whole record, so a failure leaves at most a
// torn tail and the next append may try again.
class JournalWriter {
public:
    // Creates `path` (mode 0600, refused if it exists) and writes the header and the Start
    // record. `output` is for tests; null means plain write(2).
    static support::Result<JournalWriter> create(const std::filesystem::path& path,
                                                 const MasterKey& key, const StartInfo& start,
                                                 std::shared_ptr<FileOutput> output = nullptr);

    JournalWriter(JournalWriter&&) noexcept;
    JournalWriter& operator=(JournalWriter&&) noexcept;
    ~JournalWriter();  // closes without flushing to disk

    // Error texts: "磁盘空间不足" for a full disk, otherwise the system's own text.
    support::Status append_audio(std::span<const std::uint8_t> pcm);
    support::Status append_end(const EndInfo& end);
    // Writes what is buffered, then fdatasync. The caller sets the rhythm (at least every 2 s).
    support::Status flush_to_disk();
    // Flushes to disk and closes. Further calls fail.
    support::Status close();

    std::uint64_t records_written() const;
    std::uint64_t audio_bytes_written() const;

private:
    struct State;
    explicit JournalWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// One step of reading a journal.
struct AudioRecord {
    std::span<const std::uint8_t> pcm;  // valid until the next call to next()
};
struct EndRecord {
    EndInfo end;
};
struct JournalFinished {
    bool torn_tail_dropped = false;  // an unfinished last record was left out
};
using JournalItem = std::variant<AudioRecord, EndRecord, JournalFinished>;

// Reads a journal's records in order. A torn tail (an unfinished last record, or a last
// record whose seal fails) is dropped and said so; a failing record followed by more data,
// a wrong key, a foreign or swapped record, or a file that is not a journal is an error.
class JournalReader {
public:
    static support::Result<JournalReader> open(const std::filesystem::path& path,
                                               const MasterKey& key);

    JournalReader(JournalReader&&) noexcept;
    JournalReader& operator=(JournalReader&&) noexcept;
    ~JournalReader();

    const StartInfo& start() const;
    // The next record; after JournalFinished or an error, keeps answering the same.
    support::Result<JournalItem> next();

private:
    struct State;
    explicit JournalReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// What a listing shows of a journal, read in one pass without keeping the audio.
struct JournalSummary {
    StartInfo start;
    std::uint64_t audio_bytes = 0;
    std::optional<EndInfo> end;
    bool torn_tail_dropped = false;
    // The End record's duration, else the audio's (bytes / 32000, rounded).
    std::uint64_t duration_seconds() const;
};

support::Result<JournalSummary> summarize(const std::filesystem::path& path, const MasterKey& key);

// The system's text for an errno value, "磁盘空间不足" for ENOSPC.
std::string file_error_text(int error_number);

}  // namespace recording::journal
