#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "recording/journal/journal_format.hpp"
#include "recording/journal/journal_key.hpp"
#include "support/result.hpp"

namespace recording::journal {

// A journal's id: 32 lowercase hex characters (16 random bytes).
support::Result<std::string> make_journal_id();
// Exactly 32 characters of [0-9a-f]; anything else is refused before a path is formed.
bool is_valid_journal_id(std::string_view id);

struct ListedJournal {
    std::string id;
    StartInfo start;  // its Start record: start time, service and employee
};

// The recordings folder ($XDG_DATA_HOME/com.tessam.recorder/recordings/): mode 0700, one
// `<id>.journal` (mode 0600) per kept recording. Anything else in it is left alone.
class RecordingsFolder {
public:
    explicit RecordingsFolder(std::filesystem::path folder);

    // Makes the folder (and missing parents) with mode 0700, and puts a looser folder back
    // to 0700.
    support::Status prepare() const;
    // The journal's path; an invalid id is refused.
    support::Result<std::filesystem::path> path_for(std::string_view id) const;
    // The journals, oldest first by their Start record's wall-clock start. A journal that
    // cannot be read with this key (another key, damage) is left out and left alone.
    support::Result<std::vector<ListedJournal>> list(const MasterKey& key) const;
    // Deletes the journal. A journal that is already gone counts as removed.
    support::Status remove(std::string_view id) const;

    const std::filesystem::path& folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
};

}  // namespace recording::journal
