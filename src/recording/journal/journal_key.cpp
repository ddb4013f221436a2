/*
 * Holds fixed-size secret keys of two kinds, made from bytes of exactly the right length or from
 * fresh random bytes. Moving a key copies its bytes and overwrites the source, and destroying a
 * key overwrites its bytes. derive_journal_key runs HKDF-SHA256 with the master key, a journal's
 * salt and a fixed info string, giving each journal its own key. The temporary key buffer is
 * overwritten on both the success and the failure path.
 */
#include "recording/journal/journal_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace recording::journal {

template <typename Purpose>
support::Result<SecretKey<Purpose>> SecretKey<Purpose>::from_bytes(
    std::span<const std::uint8_t> bytes) {
    // Any other length is refused rather than cut down or padded.
    if (bytes.size() != key_size) return support::make_error("密钥长度不对");
    SecretKey key;
    std::copy(bytes.begin(), bytes.end(), key.m_bytes.begin());
    return key;
}

template <typename Purpose>
support::Result<SecretKey<Purpose>> SecretKey<Purpose>::generate() {
    SecretKey key;
    if (RAND_bytes(key.m_bytes.data(), static_cast<int>(key.m_bytes.size())) != 1)
        return support::make_error("随机数生成失败");
    return key;
}

template <typename Purpose>
SecretKey<Purpose>::SecretKey(SecretKey&& other) noexcept : m_bytes(other.m_bytes) {
    other.wipe();
}

template <typename Purpose>
SecretKey<Purpose>& SecretKey<Purpose>::operator=(SecretKey&& other) noexcept {
    // Guards against self-move, which would otherwise overwrite the key it just kept.
    if (this != &other) {
        m_bytes = other.m_bytes;
        other.wipe();
    }
    return *this;
}

template <typename Purpose>
SecretKey<Purpose>::~SecretKey() {
    wipe();
}

template <typename Purpose>
void SecretKey<Purpose>::wipe() noexcept {
    OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

// The member templates are defined only in this file, so these two purposes are the only key kinds
// that link.
template class SecretKey<MasterKeyPurpose>;
template class SecretKey<JournalKeyPurpose>;

namespace {

struct PkeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// Part of every derivation. Changing it changes every derived key, so journals already written
// would no longer open.
constexpr std::string_view journal_key_info = "tessam-recorder journal v1";

}  // namespace

// Journals with different salts get different keys from the same master key, so one journal's key
// opens no other journal.
support::Result<JournalKey> derive_journal_key(const MasterKey& master,
                                               std::span<const std::uint8_t> salt) {
    const std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    std::array<std::uint8_t, key_size> derived{};
    std::size_t derived_size = derived.size();
    const auto master_bytes = master.bytes();
    // Fails if any step fails or if HKDF returns fewer bytes than key_size.
    const bool derived_ok =
        context && EVP_PKEY_derive_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_salt(context.get(), salt.data(), static_cast<int>(salt.size())) ==
            1 &&
        EVP_PKEY_CTX_set1_hkdf_key(context.get(), master_bytes.data(),
                                   static_cast<int>(master_bytes.size())) == 1 &&
        EVP_PKEY_CTX_add1_hkdf_info(context.get(),
                                    reinterpret_cast<const unsigned char*>(journal_key_info.data()),
                                    static_cast<int>(journal_key_info.size())) == 1 &&
        EVP_PKEY_derive(context.get(), derived.data(), &derived_size) == 1 &&
        derived_size == derived.size();
    if (!derived_ok) {
        OPENSSL_cleanse(derived.data(), derived.size());
        return support::make_error("密钥派生失败");
    }
    auto key = JournalKey::from_bytes(derived);
    // from_bytes has copied the bytes into the key, so the copy on the stack is overwritten before
    // returning.
    OPENSSL_cleanse(derived.data(), derived.size());
    return key;
}

}  // namespace recording::journal
