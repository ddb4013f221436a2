/*
 * Tests the journal writer and reader against real files. The cases cover round trips, file
 * privacy, duration rounding, refusal of an existing file, cut and bit-flipped files, rearranged
 * or foreign records, wrong keys, failing writes and a writer killed mid-recording. The helpers
 * walk the record layout by length field so a test can cut, remove, copy or insert whole records.
 * Each test writes through the fixture's `write_journal` or a `JournalWriter`, then reads with
 * `read_back` or `summarize` and checks each chunk against `test_chunk`. `FailingOutput` replaces
 * the write call so a short write or an error lands on a chosen call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "journal_fixture.hpp"
#include "recording/journal/journal_file.hpp"
#include "recording/journal/journal_format.hpp"

namespace recording::journal {
namespace {

using namespace testing;

// Where one record lies in a file's bytes, so tests can cut or move it whole.
struct RecordSpan {
    std::size_t offset;  // of its length field
    std::size_t size;    // length field included
};

// The records of a well-formed journal file, as the format lays them out.
std::vector<RecordSpan> record_spans(const Bytes& file) {
    std::vector<RecordSpan> spans;
    std::size_t offset = header_size;
    // Each length field is read least significant byte first. For example, bytes 0x10 0x01 0x00...
    // give 0x10 + 0x100 = 272 sealed bytes, and the walk steps past the field and those 272 bytes.
    // A final piece shorter than a length field is not counted. A length that overruns the file
    // still yields a span, so only well-formed files give true spans.
    while (offset + length_size <= file.size()) {
        std::size_t sealed = 0;
        for (std::size_t index = 0; index < length_size; ++index)
            sealed |= static_cast<std::size_t>(file[offset + index]) << (8 * index);
        spans.push_back({offset, length_size + sealed});
        offset += length_size + sealed;
    }
    return spans;
}

// Keeps the bytes before and after the span, so the record goes out whole and every other record
// keeps its framing.
Bytes without(const Bytes& file, RecordSpan span) {
    Bytes cut(file.begin(), file.begin() + static_cast<long>(span.offset));
    cut.insert(cut.end(), file.begin() + static_cast<long>(span.offset + span.size), file.end());
    return cut;
}

// Takes the file by value and returns the grown copy. The offset should be a record boundary for
// the result to stay framed.
Bytes with_inserted(Bytes file, std::size_t offset, const Bytes& inserted) {
    file.insert(file.begin() + static_cast<long>(offset), inserted.begin(), inserted.end());
    return file;
}

// Copies one record, length field included, so it can be pasted into another file.
Bytes record_bytes(const Bytes& file, RecordSpan span) {
    return Bytes(file.begin() + static_cast<long>(span.offset),
                 file.begin() + static_cast<long>(span.offset + span.size));
}

using JournalFileTest = JournalTest;

TEST_F(JournalFileTest, RoundTripGivesBackStartAudioAndEnd) {
    const EndInfo end{12, "网络中断"};
    write_journal(m_path, m_key, 5, end);

    const auto read = read_back(m_path, m_key);
    ASSERT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.start, test_start());
    ASSERT_EQ(read.audio.size(), 5u);
    for (std::size_t number = 0; number < 5; ++number)
        EXPECT_EQ(read.audio[number], test_chunk(number));
    EXPECT_EQ(read.end, end);
    EXPECT_FALSE(read.torn_tail_dropped);

    const auto summary = summarize(m_path, m_key);
    ASSERT_TRUE(summary) << summary.error_text();
    EXPECT_EQ(summary.value().start, test_start());
    // Five chunks of 320 bytes each give 1600 audio bytes.
    EXPECT_EQ(summary.value().audio_bytes, 5u * 320);
    EXPECT_EQ(summary.value().end, end);
    // The End record's 12 seconds wins over the audio's length, which is five 10 ms chunks or 0.05
    // s.
    EXPECT_EQ(summary.value().duration_seconds(), 12u);
}

TEST_F(JournalFileTest, FileIsPrivateAndHoldsNothingInTheClear) {
    write_journal(m_path, m_key, 3);
    // Mode 0600 gives the owner read and write and nobody else anything.
    EXPECT_EQ(mode_of(m_path), 0600u);
    const Bytes file = read_file(m_path);
    const auto contains = [&file](const std::string& text) {
        return std::search(file.begin(), file.end(), text.begin(), text.end()) != file.end();
    };
    // None of these strings may appear among the file's bytes. Finding one would show the Start
    // record's fields stored without sealing.
    EXPECT_FALSE(contains("clinic.example.invalid"));
    EXPECT_FALSE(contains(test_start().client_request_id));
    const Bytes chunk = test_chunk(1);
    // Searching for the first 32 bytes of a chunk is enough to catch an unsealed copy of it.
    EXPECT_EQ(std::search(file.begin(), file.end(), chunk.begin(), chunk.begin() + 32), file.end());
}

TEST_F(JournalFileTest, DurationWithoutEndComesFromTheAudio) {
    // 151 chunks of 10 ms: 1.51 s rounds to 2.
    write_journal(m_path, m_key, 151);
    const auto summary = summarize(m_path, m_key);
    ASSERT_TRUE(summary);
    EXPECT_FALSE(summary.value().end);
    EXPECT_EQ(summary.value().duration_seconds(), 2u);
}

TEST_F(JournalFileTest, CreateRefusesAnExistingFileAndLeavesItAlone) {
    write_journal(m_path, m_key, 2);
    const Bytes before = read_file(m_path);
    auto again = JournalWriter::create(m_path, m_key, test_start());
    ASSERT_FALSE(again);
    // The error carries the system text for EEXIST, and the bytes already there stay unchanged.
    EXPECT_EQ(again.error_text(), "File exists");
    EXPECT_EQ(read_file(m_path), before);
}

TEST_F(JournalFileTest, NothingIsAppendedAfterTheEnd) {
    auto writer = JournalWriter::create(m_path, m_key, test_start());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer.value().append_end(EndInfo{1, "saved"}));
    // Once End is written, further audio is refused, yet close still succeeds and the End stays
    // readable.
    EXPECT_FALSE(writer.value().append_audio(test_chunk(0)));
    ASSERT_TRUE(writer.value().close());
    EXPECT_TRUE(read_back(m_path, m_key).end);
}

// A journal cut anywhere inside its last record loses that record alone, and says so.
TEST_F(JournalFileTest, TornTailCutAtEveryByteOfTheLastRecord) {
    // Runs once with audio as the last record and once with End as the last record.
    for (const bool with_end : {false, true}) {
        SCOPED_TRACE(with_end ? "last record End" : "last record audio");
        std::filesystem::remove(m_path);
        write_journal(m_path, m_key, 4,
                      with_end ? std::optional(EndInfo{3, "saved"}) : std::nullopt);
        const Bytes file = read_file(m_path);
        const RecordSpan last = record_spans(file).back();
        // With End last, all 4 chunks lie before the cut record. With audio last, chunk 3 is the
        // record being cut, so only 3 chunks survive.
        const std::size_t whole_audio = with_end ? 4 : 3;
        // A cut exactly at `last.offset` removes the record cleanly, so nothing counts as torn.
        // Every later cut, up to the file's size less one, leaves part of the record.
        for (std::size_t cut = last.offset; cut < file.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            const auto copy = m_folder / "cut.journal";
            write_file(copy, Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
            const auto read = read_back(copy, m_key);
            ASSERT_FALSE(read.error) << *read.error;
            ASSERT_EQ(read.audio.size(), whole_audio);
            for (std::size_t number = 0; number < whole_audio; ++number)
                EXPECT_EQ(read.audio[number], test_chunk(number));
            EXPECT_FALSE(read.end);
            EXPECT_EQ(read.torn_tail_dropped, cut != last.offset);
        }
    }
}

// One bit changed anywhere: a record before the last is refused as damage; in the last
// record it can only be told from a torn write by failing, so that record is dropped as one.
// A length made to reach past the end of the file reads as a torn write too: the records from
// there on are dropped, and said to be. No changed byte is ever handed out.
TEST_F(JournalFileTest, FlippedBitAnywhereIsRefused) {
    // Layout: header, Start, three audio records, End.
    write_journal(m_path, m_key, 3, EndInfo{1, "saved"});
    const Bytes file = read_file(m_path);
    const auto spans = record_spans(file);
    const RecordSpan last = spans.back();
    // True when the position falls inside any record's length field.
    const auto in_a_length = [&spans](std::size_t position) {
        return std::any_of(spans.begin(), spans.end(), [position](const RecordSpan& span) {
            return position >= span.offset && position < span.offset + length_size;
        });
    };
    for (std::size_t position = 0; position < file.size(); ++position) {
        // Flips the lowest and the highest bit of every byte in turn.
        for (const std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            SCOPED_TRACE("byte " + std::to_string(position) + " bit " + std::to_string(bit));
            Bytes changed = file;
            changed[position] ^= bit;
            const auto copy = m_folder / "changed.journal";
            write_file(copy, changed);
            const auto read = read_back(copy, m_key);
            // An error is the expected outcome. The checks below hold only for the changes that
            // still read.
            if (read.error) continue;
            // A change may read without error only inside the last record or inside a length
            // field, where it looks like a torn write.
            EXPECT_TRUE(position >= last.offset || in_a_length(position));
            EXPECT_TRUE(read.torn_tail_dropped);
            EXPECT_FALSE(read.end);
            for (std::size_t number = 0; number < read.audio.size(); ++number)
                EXPECT_EQ(read.audio[number], test_chunk(number));
            // Damage inside the End record drops only that record, so all three chunks come back.
            if (position >= last.offset) {
                EXPECT_EQ(read.audio.size(), 3u);
            }
        }
    }
}

// Records moved, repeated, removed or brought in from another journal are refused even
// where each is a well-sealed record on its own.
TEST_F(JournalFileTest, RearrangedOrForeignRecordsAreRefused) {
    write_journal(m_path, m_key, 4, EndInfo{1, "saved"});
    const Bytes file = read_file(m_path);
    const auto spans = record_spans(file);  // start, 4 audio, end
    const auto other = m_folder / "other.journal";
    write_journal(other, m_key, 4, EndInfo{1, "saved"});
    const Bytes other_file = read_file(other);
    const auto other_spans = record_spans(other_file);

    // Swaps records 2 and 3, which are chunks 1 and 2. Both are well sealed but now out of place.
    const auto swapped = [&] {
        Bytes result(file.begin(), file.begin() + static_cast<long>(spans[2].offset));
        const Bytes second = record_bytes(file, spans[2]), third = record_bytes(file, spans[3]);
        result.insert(result.end(), third.begin(), third.end());
        result.insert(result.end(), second.begin(), second.end());
        result.insert(result.end(), file.begin() + static_cast<long>(spans[4].offset), file.end());
        return result;
    };
    // Overwrites as many bytes as the foreign record holds, starting where record 2 begins.
    const auto replaced_by_foreign = [&] {
        Bytes result = file;
        const Bytes foreign = record_bytes(other_file, other_spans[2]);
        std::copy(foreign.begin(), foreign.end(),
                  result.begin() + static_cast<long>(spans[2].offset));
        return result;
    };
    const auto foreign_inserted = [&] {
        return with_inserted(file, spans[2].offset, record_bytes(other_file, other_spans[2]));
    };
    const auto repeated = [&] {
        return with_inserted(file, spans[3].offset, record_bytes(file, spans[2]));
    };
    // Only the header comes from the other journal, which uses the same key. It must still be
    // refused, so the records must be tied to their own header.
    const auto foreign_header = [&] {
        Bytes result = file;
        std::copy(other_file.begin(), other_file.begin() + header_size, result.begin());
        return result;
    };
    const std::vector<std::pair<std::string, std::function<Bytes()>>> cases = {
        {"two records swapped", swapped},
        {"a record of another journal in its place", replaced_by_foreign},
        {"a record of another journal inserted", foreign_inserted},
        {"a record repeated", repeated},
        {"a record removed", [&] { return without(file, spans[2]); }},
        {"the Start record removed", [&] { return without(file, spans[0]); }},
        {"another journal's header", foreign_header},
    };
    // Every case must be a hard error rather than a dropped tail.
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        const auto copy = m_folder / "rearranged.journal";
        write_file(copy, make());
        EXPECT_TRUE(read_back(copy, m_key).error);
    }
}

TEST_F(JournalFileTest, WrongKeyOrForeignFileIsRefused) {
    write_journal(m_path, m_key, 2);
    // `test_key(99)` differs from the fixture key, so both reading and summarizing must fail.
    EXPECT_TRUE(read_back(m_path, test_key(99)).error);
    EXPECT_FALSE(summarize(m_path, test_key(99)));

    const auto foreign = m_folder / "foreign.journal";
    write_file(foreign, Bytes(200, 0x41));
    EXPECT_EQ(read_back(foreign, m_key).error, "不是录音文件");
    Bytes newer = read_file(m_path);
    // Byte 4 changed to 2 makes the reader see a journal version it does not support.
    newer[4] = 2;
    write_file(foreign, newer);
    EXPECT_EQ(read_back(foreign, m_key).error, "录音文件的版本不受支持");
}

// A write seam that fails on chosen calls: a short write of half the bytes (a disk filling
// up mid-record) or an error with a given errno.
class FailingOutput final : public FileOutput {
public:
    enum class Failure { none, short_write, error };
    // `calls` counts every write, successful ones included, and indexes into `plan`.
    std::vector<Failure> plan;  // one entry per call; calls past it succeed
    int error_number = ENOSPC;
    std::size_t calls = 0;

    // Picks this call's plan entry by call count. It then sets errno and returns -1, writes half
    // the bytes to the real descriptor, or writes all of them.
    long write(int fd, const std::uint8_t* data, std::size_t size) override {
        const Failure failure = calls < plan.size() ? plan[calls] : Failure::none;
        ++calls;
        if (failure == Failure::error) {
            errno = error_number;
            return -1;
        }
        // Half the record really reaches the file, leaving a partial record on disk that the
        // writer has to cope with.
        if (failure == Failure::short_write) return ::write(fd, data, size / 2);
        return ::write(fd, data, size);
    }
};

TEST_F(JournalFileTest, FailedWritesLeaveTheFileWholeAndAreRetried) {
    using Failure = FailingOutput::Failure;
    for (const Failure failure : {Failure::short_write, Failure::error}) {
        SCOPED_TRACE(failure == Failure::short_write ? "short write" : "error");
        std::filesystem::remove(m_path);
        auto output = std::make_shared<FailingOutput>();
        // Call 0 writes the header and Start; chunks 2 and 3 fail, chunk 4 writes all three.
        output->plan = {Failure::none, Failure::none, Failure::none, failure, failure};
        auto writer = JournalWriter::create(m_path, m_key, test_start(), output);
        ASSERT_TRUE(writer);
        // Chunk 5 is the seventh write call (call 6) and succeeds like chunk 4.
        for (std::size_t number = 0; number < 6; ++number) {
            const auto status = writer.value().append_audio(test_chunk(number));
            if (number == 2 || number == 3) {
                ASSERT_FALSE(status);
                EXPECT_EQ(status.error_text(), "磁盘空间不足");
                // Between failures the file still reads as the records written so far.
                const auto meanwhile = read_back(m_path, m_key);
                ASSERT_FALSE(meanwhile.error) << *meanwhile.error;
                EXPECT_EQ(meanwhile.audio.size(), 2u);
                // This check holds even in the short-write run. The half-written bytes must not
                // read as a torn tail between failures.
                EXPECT_FALSE(meanwhile.torn_tail_dropped);
            } else {
                ASSERT_TRUE(status) << status.error_text();
            }
        }
        ASSERT_TRUE(writer.value().close());
        const auto read = read_back(m_path, m_key);
        ASSERT_FALSE(read.error) << *read.error;
        ASSERT_EQ(read.audio.size(), 6u);
        for (std::size_t number = 0; number < 6; ++number)
            EXPECT_EQ(read.audio[number], test_chunk(number));
        EXPECT_FALSE(read.torn_tail_dropped);
    }
}

TEST_F(JournalFileTest, OtherWriteErrorsCarryTheSystemText) {
    auto output = std::make_shared<FailingOutput>();
    // Call 0 writes the header and Start; call 1, the first chunk, fails with EIO.
    output->plan = {FailingOutput::Failure::none, FailingOutput::Failure::error};
    output->error_number = EIO;
    auto writer = JournalWriter::create(m_path, m_key, test_start(), output);
    ASSERT_TRUE(writer);
    // Unlike ENOSPC, which has its own message, EIO comes back as the system's text.
    EXPECT_EQ(writer.value().append_audio(test_chunk(0)).error_text(), "Input/output error");
}

// While the disk refuses for long, sealed records wait up to a bound; audio past it is
// refused rather than sealed, and what did wait arrives in order once the disk takes it.
TEST_F(JournalFileTest, LongFailureKeepsOrderAndBoundedMemory) {
    auto output = std::make_shared<FailingOutput>();
    output->plan.assign(1, FailingOutput::Failure::none);
    // One success for the header and Start, then 19999 errors, so every chunk write in the loop
    // fails.
    output->plan.resize(20000, FailingOutput::Failure::error);
    auto writer = JournalWriter::create(m_path, m_key, test_start(), output);
    ASSERT_TRUE(writer);
    for (std::size_t number = 0; number < 5000; ++number)
        EXPECT_FALSE(writer.value().append_audio(test_chunk(number)));
    // An empty plan lets every later call succeed, so close can write out whatever waited.
    output->plan.clear();
    ASSERT_TRUE(writer.value().close());
    const auto read = read_back(m_path, m_key);
    ASSERT_FALSE(read.error) << *read.error;
    // Fewer than all 5000 chunks shows the bound; more than 1000 shows that chunks did wait rather
    // than being dropped at once.
    EXPECT_LT(read.audio.size(), 5000u);
    EXPECT_GT(read.audio.size(), 1000u);
    // The chunks that waited came through in order; the refused ones were never sealed.
    for (std::size_t number = 0; number < read.audio.size(); ++number)
        ASSERT_EQ(read.audio[number], test_chunk(number)) << number;
}

// A writer killed mid-recording keeps at least what it flushed; at most its tail is lost.
TEST_F(JournalFileTest, WriterKilledMidWriteKeepsWhatWasFlushed) {
    // The child reports through this pipe how many chunks it has flushed.
    int flushed_pipe[2];
    ASSERT_EQ(::pipe(flushed_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child appends without end. After every tenth chunk it flushes and reports the count.
    // Exit codes 2 to 5 mark the step that failed, and `_exit` skips the test framework's cleanup
    // in the forked copy.
    if (child == 0) {
        ::close(flushed_pipe[0]);
        auto writer = JournalWriter::create(m_path, m_key, test_start());
        if (!writer) ::_exit(2);
        for (std::uint32_t number = 0;; ++number) {
            if (!writer.value().append_audio(test_chunk(number))) ::_exit(3);
            if (number % 10 == 9) {
                if (!writer.value().flush_to_disk()) ::_exit(4);
                const std::uint32_t flushed = number + 1;
                if (::write(flushed_pipe[1], &flushed, sizeof flushed) != sizeof flushed)
                    ::_exit(5);
            }
        }
    }
    ::close(flushed_pipe[1]);
    std::uint32_t flushed = 0;
    while (flushed < 300) ASSERT_EQ(::read(flushed_pipe[0], &flushed, sizeof flushed), 4);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(flushed_pipe[0]);
    // Confirms the child died from the signal rather than leaving through one of its own exit
    // codes.
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto read = read_back(m_path, m_key);
    ASSERT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.start, test_start());
    // At least the last reported count survives. More may, since writes after that flush may also
    // have reached the file.
    ASSERT_GE(read.audio.size(), flushed);
    for (std::size_t number = 0; number < read.audio.size(); ++number)
        ASSERT_EQ(read.audio[number], test_chunk(number)) << number;
}

}  // namespace
}  // namespace recording::journal
