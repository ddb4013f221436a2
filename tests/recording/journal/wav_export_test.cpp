/*
 * Tests for export_wav, which turns a journal's audio into a WAV file or writes it to a file
 * descriptor. expect_wav_of parses the 44-byte header field by field in little-endian order and
 * compares the data section with the concatenated test chunks. The cases cover a long export,
 * writing to an in-memory descriptor, a journal with a truncated final record, and a damaged
 * journal or wrong key, which must fail without replacing an existing destination file.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "journal_fixture.hpp"
#include "recording/journal/wav_export.hpp"

namespace recording::journal {
namespace {

using namespace testing;

// Little-endian: bytes 00 7D 00 00 give 0x7D00, which is 32000. The top byte is widened before the
// 24-bit shift so values of 0x80 and above do not overflow int.
std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::uint16_t u16_at(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::string text_at(const Bytes& bytes, std::size_t offset) {
    return std::string(bytes.begin() + static_cast<long>(offset),
                       bytes.begin() + static_cast<long>(offset) + 4);
}

// The journal's audio, as the WAV must carry it.
Bytes expected_samples(std::size_t chunks) {
    Bytes samples;
    for (std::size_t number = 0; number < chunks; ++number) {
        const Bytes chunk = test_chunk(number);
        samples.insert(samples.end(), chunk.begin(), chunk.end());
    }
    return samples;
}

void expect_wav_of(const Bytes& wav, const Bytes& samples) {
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(text_at(wav, 0), "RIFF");
    // The RIFF size counts everything after the first 8 bytes. With 3 chunks the file is 1004
    // bytes and this field reads 996.
    EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);
    EXPECT_EQ(text_at(wav, 8), "WAVE");
    EXPECT_EQ(text_at(wav, 12), "fmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);      // PCM
    EXPECT_EQ(u16_at(wav, 22), 1u);      // mono
    EXPECT_EQ(u32_at(wav, 24), 16000u);  // samples a second
    EXPECT_EQ(u32_at(wav, 28), 32000u);  // bytes a second
    EXPECT_EQ(u16_at(wav, 32), 2u);      // bytes a frame
    EXPECT_EQ(u16_at(wav, 34), 16u);     // bits a sample
    EXPECT_EQ(text_at(wav, 36), "data");
    EXPECT_EQ(u32_at(wav, 40), samples.size());
    EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), samples);
}

using WavExportTest = JournalTest;

TEST_F(WavExportTest, SamplesEqualTheJournalsAudio) {
    // Over a second of audio, so the export writes in more than one batch.
    write_journal(m_path, m_key, 1000, EndInfo{10, "saved"});
    const auto destination = m_folder / "export.wav";
    ASSERT_TRUE(export_wav(m_path, m_key, destination));
    expect_wav_of(read_file(destination), expected_samples(1000));
    // Two entries means only the journal and the export are left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder.path()), {}), 2);
}

TEST_F(WavExportTest, WritesToADescriptorFromItsPosition) {
    write_journal(m_path, m_key, 3);
    // memfd_create gives an anonymous in-memory file whose position starts at 0, where the export
    // begins writing.
    const int fd = ::memfd_create("export", 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(export_wav(m_path, m_key, fd));
    // Seeking to the end gives the size written. pread then reads from offset 0 regardless of the
    // current position.
    Bytes wav(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
    ASSERT_EQ(::pread(fd, wav.data(), wav.size(), 0), static_cast<ssize_t>(wav.size()));
    ::close(fd);
    expect_wav_of(wav, expected_samples(3));
}

TEST_F(WavExportTest, TornTailIsLeftOut) {
    write_journal(m_path, m_key, 4);
    Bytes file = read_file(m_path);
    // Cutting 5 bytes damages only the last record. The export still succeeds and carries the
    // first three chunks.
    file.resize(file.size() - 5);
    write_file(m_path, file);
    const auto destination = m_folder / "export.wav";
    ASSERT_TRUE(export_wav(m_path, m_key, destination));
    expect_wav_of(read_file(destination), expected_samples(3));
}

TEST_F(WavExportTest, DamagedJournalWritesNothingAndKeepsAnEarlierFile) {
    write_journal(m_path, m_key, 4);
    Bytes file = read_file(m_path);
    // Flipping one bit at offset 100 damages a record before the end of the file, so it is not
    // treated as a cut-off tail.
    file[100] ^= 1;
    write_file(m_path, file);
    const auto destination = m_folder / "export.wav";
    write_file(destination, Bytes{1, 2, 3});
    EXPECT_FALSE(export_wav(m_path, m_key, destination));
    // The earlier file survives byte for byte, so the export does not touch the destination when
    // the journal fails to read.
    EXPECT_EQ(read_file(destination), (Bytes{1, 2, 3}));
    EXPECT_FALSE(export_wav(m_path, test_key(99), m_folder / "other.wav"));
    // The wrong-key export left no other.wav behind, leaving only the journal and export.wav.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder.path()), {}), 2);
}

}  // namespace
}  // namespace recording::journal
