#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "recording/journal/journal_key.hpp"

namespace shell {

// The desktop's Secret Service through libsecret (schema "com.tessam.recorder.JournalKey",
// attribute purpose=journal-key, the key stored base64). Call from any thread but the event
// loop: an answer later than `patience` counts as no Secret Service.
std::unique_ptr<recording::journal::KeyPlace> make_secret_service_key_place(
    std::chrono::milliseconds patience = std::chrono::seconds(5));

// The key store the app uses: the Secret Service first, else `data_dir`/journal.key.
std::unique_ptr<recording::journal::KeyStore> make_desktop_key_store(
    const std::filesystem::path& data_dir);

}  // namespace shell
