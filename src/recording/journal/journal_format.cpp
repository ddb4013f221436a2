/*
 * Turns Start and End details into JSON payloads and back, builds and checks a journal's clear
 * header, and seals and opens records with AES-256-GCM. RecordSealer::create copies the header
 * into the additional-data buffer and keys one encrypting and one decrypting context once. After
 * that, seal and open only write the record number into the nonce and the additional data, then
 * run one record through the cipher. A record therefore opens only when open gets the same header,
 * key and number that seal used.
 */
#include "recording/journal/journal_format.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

namespace recording::journal {

namespace {

using Json = nlohmann::json;

// The nonce is 4 bytes that stay zero from value-initialisation, then the 8-byte record number
// that State::number writes at offset 4.
constexpr std::size_t nonce_size = 12;

// A thread let go at exit (a later upload called off, a journal's worker) may still be inside
// OpenSSL when the process ends; OpenSSL's own clean-up at exit would free what it uses. The
// first initialisation decides, so it is made before main.
[[maybe_unused]] const bool openssl_left_to_the_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Writes the most significant byte first into exactly 8 bytes. For example, 0x0102 gives out[6] =
// 0x01, out[7] = 0x02 and zeros before them.
void put_u64_be(std::uint64_t value, std::uint8_t* out) {
    for (int index = 7; index >= 0; --index) {
        out[index] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
}

// The payload as a JSON object, or no value when it is not one.
std::optional<Json> parse_object(std::span<const std::uint8_t> payload) {
    // Exceptions are turned off, so malformed JSON becomes a discarded value instead of a throw.
    // Valid JSON that is not an object, such as an array, is refused as well.
    Json parsed = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// Returns false, leaving `out` untouched, when the key is missing or holds the wrong JSON kind.
// Numbers must be integers, so 16000.0 is refused.
template <typename T>
bool read_field(const Json& object, const char* name, T& out) {
    const auto found = object.find(name);
    if (found == object.end()) return false;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string()) return false;
    } else {
        if (!found->is_number_integer()) return false;
    }
    out = found->get<T>();
    return true;
}

}  // namespace

// The key names here must match the ones decode_start reads, or a freshly written journal will not
// decode.
std::string encode_start(const StartInfo& start) {
    return Json{{"id", start.id},
                {"api_base", start.api_base},
                {"employee_id", start.employee_id},
                {"started_at_ms", start.started_at_ms},
                {"sample_rate", start.sample_rate},
                {"channels", start.channels},
                {"sample_format", start.sample_format},
                {"client_request_id", start.client_request_id}}
        .dump();
}

// All eight fields are required and type-checked. A well-formed Start is still refused when its
// audio format differs from the one fixed journal format.
support::Result<StartInfo> decode_start(std::span<const std::uint8_t> payload) {
    const auto object = parse_object(payload);
    StartInfo start;
    if (!object || !read_field(*object, "id", start.id) ||
        !read_field(*object, "api_base", start.api_base) ||
        !read_field(*object, "employee_id", start.employee_id) ||
        !read_field(*object, "started_at_ms", start.started_at_ms) ||
        !read_field(*object, "sample_rate", start.sample_rate) ||
        !read_field(*object, "channels", start.channels) ||
        !read_field(*object, "sample_format", start.sample_format) ||
        !read_field(*object, "client_request_id", start.client_request_id))
        return support::make_error("录音文件的开始记录已损坏");
    if (start.sample_rate != journal_sample_rate || start.channels != journal_channels ||
        start.sample_format != "s16le")
        return support::make_error("录音文件的音频格式不受支持");
    return start;
}

std::string encode_end(const EndInfo& end) {
    return Json{{"duration_seconds", end.duration_seconds}, {"live_upload", end.live_upload}}
        .dump();
}

// Both fields are required; a missing live_upload text makes the whole End record count as
// damaged.
support::Result<EndInfo> decode_end(std::span<const std::uint8_t> payload) {
    const auto object = parse_object(payload);
    EndInfo end;
    if (!object || !read_field(*object, "duration_seconds", end.duration_seconds) ||
        !read_field(*object, "live_upload", end.live_upload))
        return support::make_error("录音文件的结束记录已损坏");
    return end;
}

// Layout: magic in bytes 0–3, version in byte 4, salt in bytes 5–36, for 37 bytes in all.
support::Result<std::array<std::uint8_t, header_size>> make_header() {
    std::array<std::uint8_t, header_size> header{};
    std::copy(journal_magic.begin(), journal_magic.end(), header.begin());
    header[journal_magic.size()] = journal_version;
    if (RAND_bytes(header.data() + journal_magic.size() + 1, static_cast<int>(salt_size)) != 1)
        return support::make_error("随机数生成失败");
    return header;
}

// Only magic and version are checked; the salt is taken as it is. Bytes beyond header_size are
// ignored, and fewer than header_size are refused.
support::Status check_header(std::span<const std::uint8_t> header) {
    if (header.size() < header_size ||
        !std::equal(journal_magic.begin(), journal_magic.end(), header.begin()))
        return support::make_error("不是录音文件");
    if (header[journal_magic.size()] != journal_version)
        return support::make_error("录音文件的版本不受支持");
    return support::Status::success();
}

// Returns a view into the caller's header, so it is valid only while that header lives.
std::span<const std::uint8_t> salt_of(std::span<const std::uint8_t, header_size> header) {
    return header.subspan(journal_magic.size() + 1, salt_size);
}

// Uses separate contexts for sealing and opening, so one sealer can do both without one direction
// resetting the other's state.
struct RecordSealer::State {
    struct ContextDeleter {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> sealing{EVP_CIPHER_CTX_new()};
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> opening{EVP_CIPHER_CTX_new()};
    // Header | u64 BE record number: the additional data of each record.
    std::array<std::uint8_t, header_size + 8> associated{};
    std::array<std::uint8_t, nonce_size> nonce{};

    // The same number goes into both the nonce and the additional data. A record copied to another
    // position, or into another journal, then fails its tag check.
    void number(std::uint64_t record_number) {
        put_u64_be(record_number, associated.data() + header_size);
        put_u64_be(record_number, nonce.data() + 4);
    }
};

support::Result<RecordSealer> RecordSealer::create(
    JournalKey key, std::span<const std::uint8_t, header_size> header) {
    // The nonce is still all zeros at this point and is used only to key the contexts; every
    // record sets its own nonce before use.
    auto state = std::make_unique<State>();
    std::copy(header.begin(), header.end(), state->associated.begin());
    const auto key_bytes = key.bytes();
    // The key schedule is set once; each record only sets its nonce.
    if (!state->sealing || !state->opening ||
        EVP_EncryptInit_ex(state->sealing.get(), EVP_aes_256_gcm(), nullptr, key_bytes.data(),
                           state->nonce.data()) != 1 ||
        EVP_DecryptInit_ex(state->opening.get(), EVP_aes_256_gcm(), nullptr, key_bytes.data(),
                           state->nonce.data()) != 1)
        return support::make_error("加密初始化失败");
    return RecordSealer(std::move(state));
}

RecordSealer::RecordSealer(std::unique_ptr<State> state) : m_state(std::move(state)) {}
RecordSealer::RecordSealer(RecordSealer&&) noexcept = default;
RecordSealer& RecordSealer::operator=(RecordSealer&&) noexcept = default;
RecordSealer::~RecordSealer() = default;

support::Status RecordSealer::seal(std::uint64_t number, RecordType type,
                                   std::span<const std::uint8_t> payload,
                                   std::vector<std::uint8_t>& out) {
    // Example: a 3200-byte payload gives 1 + 3200 + 16 = 3217 sealed bytes, and `out` grows by 4 +
    // 3217 = 3221.
    const std::size_t sealed_size = 1 + payload.size() + tag_size;
    if (sealed_size > max_sealed_size) return support::make_error("录音记录过大");
    const std::size_t start = out.size();
    out.resize(start + length_size + sealed_size);
    std::uint8_t* record = out.data() + start;
    // The length is little-endian. For example, 3217 (0x0C91) is written as 0x91, 0x0C, 0x00,
    // 0x00.
    for (std::size_t index = 0; index < length_size; ++index)
        record[index] = static_cast<std::uint8_t>(sealed_size >> (8 * index));
    std::uint8_t* cipher = record + length_size;
    EVP_CIPHER_CTX* context = m_state->sealing.get();
    // Must come before the re-init below, which reads the nonce that this call sets.
    m_state->number(number);
    const std::uint8_t type_byte = static_cast<std::uint8_t>(type);
    int written = 0;
    // The first update passes a null output, so its bytes count only as additional data. GCM adds
    // no padding, so Final writes nothing, and the tag is then stored right after the ciphertext.
    const bool sealed =
        EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, m_state->nonce.data()) == 1 &&
        EVP_EncryptUpdate(context, nullptr, &written, m_state->associated.data(),
                          static_cast<int>(m_state->associated.size())) == 1 &&
        EVP_EncryptUpdate(context, cipher, &written, &type_byte, 1) == 1 &&
        EVP_EncryptUpdate(context, cipher + 1, &written, payload.data(),
                          static_cast<int>(payload.size())) == 1 &&
        EVP_EncryptFinal_ex(context, cipher + 1 + payload.size(), &written) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                            cipher + 1 + payload.size()) == 1;
    // Cuts `out` back to its size on entry, so it holds only the whole records that were there
    // before.
    if (!sealed) {
        out.resize(start);
        return support::make_error("录音记录加密失败");
    }
    return support::Status::success();
}

support::Status RecordSealer::open(std::uint64_t number, std::span<const std::uint8_t> sealed,
                                   std::vector<std::uint8_t>& plaintext) {
    // The smallest valid record is 17 bytes: the type byte plus the tag, even with an empty
    // payload.
    if (sealed.size() < 1 + tag_size) return support::make_error("录音记录已损坏");
    // The ciphertext size includes the type byte, so the plaintext returned is type byte |
    // payload.
    const std::size_t cipher_size = sealed.size() - tag_size;
    plaintext.resize(cipher_size);
    EVP_CIPHER_CTX* context = m_state->opening.get();
    m_state->number(number);
    // The tag is only read by OpenSSL, but its control call takes a mutable pointer.
    std::array<std::uint8_t, tag_size> tag{};
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(cipher_size), sealed.end(), tag.begin());
    int written = 0;
    // The tag has to be set before DecryptFinal, which checks it and writes no bytes in GCM.
    const bool opened =
        EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, m_state->nonce.data()) == 1 &&
        EVP_DecryptUpdate(context, nullptr, &written, m_state->associated.data(),
                          static_cast<int>(m_state->associated.size())) == 1 &&
        EVP_DecryptUpdate(context, plaintext.data(), &written, sealed.data(),
                          static_cast<int>(cipher_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context, plaintext.data() + cipher_size, &written) == 1;
    if (!opened) {
        // Clears the output so that bytes which failed the check are never handed back.
        plaintext.clear();
        return support::make_error("录音记录无法解密：已损坏或密钥不符");
    }
    return support::Status::success();
}

}  // namespace recording::journal
