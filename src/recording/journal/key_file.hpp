#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "recording/journal/journal_key.hpp"

namespace recording::journal {

// The master key in a file of its own (32 raw bytes, mode 0600), for desktops without a
// Secret Service. Missing parent folders are made with mode 0700. A file that others may
// read or write is put back to 0600 before it is used; a file of another owner, of the wrong
// size or not a regular file is refused.
class KeyFile final : public KeyStore {
public:
    explicit KeyFile(std::filesystem::path path);

    // The key in the file; no value when there is no file.
    support::Result<std::optional<MasterKey>> find() const;
    // The key in the file, or a new one written there (atomically: two processes starting at
    // once end up with the same key).
    support::Result<MasterKey> load_or_create() override;
    // The key in the file, or else `candidate` written there.
    support::Result<MasterKey> load_or_keep(MasterKey candidate);

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The key place first (the desktop's Secret Service); where it keeps no key, a key file that
// exists; where it cannot be asked, the key file. A new key goes to the place, or to the file
// when the place cannot keep it: the same key, so a place that keeps it late (a keyring
// unlocked after the time-out) and the file agree.
class PreferredKeyStore final : public KeyStore {
public:
    PreferredKeyStore(std::unique_ptr<KeyPlace> place, KeyFile fallback);
    support::Result<MasterKey> load_or_create() override;

private:
    std::unique_ptr<KeyPlace> m_place;
    KeyFile m_fallback;
};

}  // namespace recording::journal
