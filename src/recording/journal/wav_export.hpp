#pragma once

#include <filesystem>

#include "recording/journal/journal_key.hpp"
#include "support/result.hpp"

namespace recording::journal {

// Writes the journal's audio as a WAV file (RIFF, PCM, 16 kHz mono 16-bit) to an open file
// descriptor, from its current position; the descriptor stays open. A torn tail is left out,
// as on reading; damage is an error.
support::Status export_wav(const std::filesystem::path& journal, const MasterKey& key, int fd);
// The same to a file at `destination`, created or replaced; a failed export leaves no file.
support::Status export_wav(const std::filesystem::path& journal, const MasterKey& key,
                           const std::filesystem::path& destination);

}  // namespace recording::journal
