#pragma once

#include <filesystem>
#include <string>

#include "recording/journal/journal_format.hpp"
#include "recording/journal_recorder.hpp"

namespace recording {

// The opener of a recording's journal in the recordings folder: `<id>.journal`, sealed with
// a key derived from the master key, beginning with `start`.
JournalOpener sealed_journal_opener(std::filesystem::path folder, journal::StartInfo start);

}  // namespace recording
