#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "recording/journal/journal_key.hpp"
#include "support/result.hpp"

namespace recording::journal {

// A journal file: a clear header (magic "TSRJ", version 1, 32-byte random salt), then sealed
// records numbered 0, 1, 2... by position: u32 LE length n | ciphertext (n - 16 bytes) |
// 16-byte GCM tag. Nonce = 4 zero bytes | u64 BE record number; additional data = header |
// u64 BE record number, so a record opens only in its own journal at its own place.
// Plaintext = record type byte | payload.
inline constexpr std::array<std::uint8_t, 4> journal_magic{'T', 'S', 'R', 'J'};
inline constexpr std::uint8_t journal_version = 1;
inline constexpr std::size_t salt_size = 32;
inline constexpr std::size_t header_size = journal_magic.size() + 1 + salt_size;
inline constexpr std::size_t length_size = 4;
inline constexpr std::size_t tag_size = 16;
// A record's sealed length bound: a length past it is damage, not a record.
inline constexpr std::size_t max_sealed_size = 16 * 1024 * 1024;

// The audio every journal holds: 16 kHz mono PCM16 little-endian, 32,000 bytes a second.
inline constexpr int journal_sample_rate = 16000;
inline constexpr int journal_channels = 1;
inline constexpr std::size_t journal_bytes_per_second = 32000;

enum class RecordType : std::uint8_t { start = 1, audio = 2, end = 3 };

// The first record: whose recording this is and where it goes.
struct StartInfo {
    std::string id;                  // the journal's id (32 lowercase hex)
    std::string api_base;            // the service's base address
    std::int64_t employee_id = 0;    // the employee it belongs to
    std::int64_t started_at_ms = 0;  // wall clock, ms since the epoch
    std::string client_request_id;   // a UUID made once, sent on every later upload attempt
    int sample_rate = journal_sample_rate;
    int channels = journal_channels;
    std::string sample_format = "s16le";

    bool operator==(const StartInfo&) const = default;
};

// The last record: how long the recording was and how its live upload ended.
struct EndInfo {
    std::uint64_t duration_seconds = 0;
    std::string live_upload;  // a text, e.g. "saved", "网络中断"

    bool operator==(const EndInfo&) const = default;
};

std::string encode_start(const StartInfo& start);
support::Result<StartInfo> decode_start(std::span<const std::uint8_t> payload);
std::string encode_end(const EndInfo& end);
support::Result<EndInfo> decode_end(std::span<const std::uint8_t> payload);

// A new header with a fresh random salt.
support::Result<std::array<std::uint8_t, header_size>> make_header();
// Checks magic and version; the error says the file is not a journal of this kind.
support::Status check_header(std::span<const std::uint8_t> header);
std::span<const std::uint8_t> salt_of(std::span<const std::uint8_t, header_size> header);

// Seals and opens records with one journal's key. Holds the OpenSSL context so each record
// costs no allocation of its own.
class RecordSealer {
public:
    static support::Result<RecordSealer> create(JournalKey key,
                                                std::span<const std::uint8_t, header_size> header);
    RecordSealer(RecordSealer&&) noexcept;
    RecordSealer& operator=(RecordSealer&&) noexcept;
    ~RecordSealer();

    // Appends the whole record (length, ciphertext, tag) to `out`.
    support::Status seal(std::uint64_t number, RecordType type,
                         std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
    // Opens the sealed part of a record (ciphertext and tag, without the length). On success
    // `plaintext` holds type byte | payload. Fails on any change, a wrong key, a wrong number
    // or a record of another journal.
    support::Status open(std::uint64_t number, std::span<const std::uint8_t> sealed,
                         std::vector<std::uint8_t>& plaintext);

private:
    struct State;
    explicit RecordSealer(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace recording::journal
