#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "support/result.hpp"

namespace recording::journal {

inline constexpr std::size_t key_size = 32;

// 32 secret bytes. Move-only and wiped when destroyed; deliberately nothing that prints or
// converts it to text, so it cannot slip into a log or an error.
template <typename Purpose>
class SecretKey {
public:
    // Takes a copy of exactly key_size bytes; the caller wipes its own copy.
    static support::Result<SecretKey> from_bytes(std::span<const std::uint8_t> bytes);
    // key_size fresh bytes from OpenSSL's random generator.
    static support::Result<SecretKey> generate();

    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();

    std::span<const std::uint8_t, key_size> bytes() const { return m_bytes; }

private:
    SecretKey() = default;
    void wipe() noexcept;
    std::array<std::uint8_t, key_size> m_bytes{};
};

struct MasterKeyPurpose;
struct JournalKeyPurpose;
// The user's key, kept by a KeyStore.
using MasterKey = SecretKey<MasterKeyPurpose>;
// One journal's key, derived from the master key and that journal's salt.
using JournalKey = SecretKey<JournalKeyPurpose>;

extern template class SecretKey<MasterKeyPurpose>;
extern template class SecretKey<JournalKeyPurpose>;

// HKDF-SHA256 of the master key with the journal's salt (info "tessam-recorder journal v1").
support::Result<JournalKey> derive_journal_key(const MasterKey& master,
                                               std::span<const std::uint8_t> salt);

// Where the master key comes from. load_or_create() may wait on the desktop (up to a few
// seconds): call it from any thread but the event loop.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The user's key, made and kept on first use. The error text never holds key bytes.
    virtual support::Result<MasterKey> load_or_create() = 0;
};

// A place that may keep the key and may not answer (the desktop's Secret Service).
class KeyPlace {
public:
    virtual ~KeyPlace() = default;
    // The key kept there, no value when it keeps none, an error when it cannot be asked (no
    // such service, a locked keyring, no answer in time).
    virtual support::Result<std::optional<MasterKey>> find() = 0;
    virtual support::Status keep(const MasterKey& key) = 0;
};

}  // namespace recording::journal
