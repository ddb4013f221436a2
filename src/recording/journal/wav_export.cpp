/*
 * Turns a sealed recording journal into a PCM WAV stream with a 44-byte header. The descriptor
 * form reads the journal twice: summarize() gives the audio byte count, which is trimmed to whole
 * frames and checked against the 32-bit size fields; then a JournalReader copies exactly that many
 * bytes of AudioRecord PCM behind the header. The path form wraps this with a temporary file,
 * fsync and rename.
 */
#include "recording/journal/wav_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/private_files.hpp"

namespace recording::journal {

namespace {

constexpr std::size_t wav_header_size = 44;
constexpr std::uint16_t bits_per_sample = 16;
// Bytes per sample frame: with mono audio, 1 × 16 / 8 = 2.
constexpr std::uint16_t block_align = journal_channels * bits_per_sample / 8;

// Little-endian, as RIFF requires: 0x00003E80 is stored as 80 3E 00 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int index = 0; index < 4; ++index)
        out[index] = static_cast<std::uint8_t>(value >> (8 * index));
}

void put_u16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

std::array<std::uint8_t, wav_header_size> wav_header(std::uint32_t data_size) {
    std::array<std::uint8_t, wav_header_size> header{};
    std::uint8_t* out = header.data();
    const auto text = [&out](const char(&four)[5]) {
        for (int index = 0; index < 4; ++index) *out++ = static_cast<std::uint8_t>(four[index]);
    };
    text("RIFF");
    // The RIFF size counts everything after its own 8 bytes, which is 36 plus the data size.
    put_u32(out, static_cast<std::uint32_t>(wav_header_size - 8) + data_size);
    out += 4;
    text("WAVE");
    text("fmt ");
    // The fmt chunk is a 4-byte size of 16 followed by a 16-byte body, so out then advances by 20.
    put_u32(out, 16);
    put_u16(out + 4, 1);  // PCM
    put_u16(out + 6, journal_channels);
    put_u32(out + 8, journal_sample_rate);
    put_u32(out + 12, journal_sample_rate * block_align);
    put_u16(out + 16, block_align);
    put_u16(out + 18, bits_per_sample);
    out += 20;
    text("data");
    put_u32(out, data_size);
    return header;
}

}  // namespace

support::Status export_wav(const std::filesystem::path& journal, const MasterKey& key, int fd) {
    // The sizes come first in a WAV file: one pass to learn them, which also finds damage
    // before anything is written, then one to copy the audio. No seek, so a pipe works too.
    auto summary = summarize(journal, key);
    if (!summary) return summary.error();
    // Rounding down to whole frames drops a trailing odd byte: 32001 audio bytes with block_align
    // 2 give 32000.
    const std::uint64_t data_size = summary.value().audio_bytes / block_align * block_align;
    // This keeps the data size plus the header within the 32-bit RIFF size fields.
    if (data_size > std::numeric_limits<std::uint32_t>::max() - wav_header_size)
        return support::make_error("录音过长，无法导出为 WAV");

    auto reader = JournalReader::open(journal, key);
    if (!reader) return reader.error();
    const auto header = wav_header(static_cast<std::uint32_t>(data_size));
    std::vector<std::uint8_t> out(header.begin(), header.end());
    std::uint64_t remaining = data_size;
    constexpr std::size_t batch = 256 * 1024;
    while (remaining > 0) {
        auto item = reader.value().next();
        if (!item) return item.error();
        const auto* audio = std::get_if<AudioRecord>(&item.value());
        if (!audio) {
            // End records are skipped; any other record means the file no longer matches what
            // summarize() read.
            if (std::holds_alternative<EndRecord>(item.value())) continue;
            return support::make_error("录音文件在导出时发生了变化");
        }
        // The last record may be cut short so the output matches the size in the header exactly.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(audio->pcm.size(), remaining));
        out.insert(out.end(), audio->pcm.begin(), audio->pcm.begin() + static_cast<long>(take));
        remaining -= take;
        // Output is flushed at 256 KiB, which bounds memory for long recordings.
        if (out.size() >= batch) {
            if (auto written = write_all(fd, out.data(), out.size()); !written) return written;
            out.clear();
        }
    }
    return write_all(fd, out.data(), out.size());
}

support::Status export_wav(const std::filesystem::path& journal, const MasterKey& key,
                           const std::filesystem::path& destination) {
    // Written under a temporary name beside the destination and renamed once whole, so a
    // failure leaves neither a part nor a damaged earlier file.
    std::string temporary = destination.string() + ".XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return path_error(destination, errno);
    auto written = export_wav(journal, key, fd.get());
    if (written && ::fsync(fd.get()) != 0) written = path_error(destination, errno);
    // The descriptor is closed before the rename; after any failed step the temporary file is
    // unlinked, so only a complete export gets the destination name.
    fd.reset();
    if (written && ::rename(temporary.c_str(), destination.c_str()) != 0)
        written = path_error(destination, errno);
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace recording::journal
