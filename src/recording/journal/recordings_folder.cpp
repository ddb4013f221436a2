/*
 * Names, locates, lists and deletes recording journals in one private folder. Ids are 32 lowercase
 * hex characters, and path_for and list both check them with is_valid_journal_id, so no name with
 * a slash or dot becomes a path. prepare() makes the folder and narrows its mode. list() opens
 * each candidate with JournalReader under the given key and sorts the ones that open by start
 * time.
 */
#include "recording/journal/recordings_folder.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/private_files.hpp"

namespace recording::journal {

namespace {

constexpr std::string_view journal_suffix = ".journal";
constexpr std::size_t journal_id_size = 32;

}  // namespace

support::Result<std::string> make_journal_id() {
    // 16 random bytes become 32 hex characters, high nibble first: byte 0x3f gives '3' then 'f'.
    std::array<unsigned char, journal_id_size / 2> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return support::make_error("随机数生成失败");
    constexpr std::string_view digits = "0123456789abcdef";
    std::string id;
    id.reserve(journal_id_size);
    for (const unsigned char byte : bytes) {
        id.push_back(digits[byte >> 4]);
        id.push_back(digits[byte & 0x0f]);
    }
    return id;
}

bool is_valid_journal_id(std::string_view id) {
    return id.size() == journal_id_size && std::all_of(id.begin(), id.end(), [](char character) {
               return (character >= '0' && character <= '9') ||
                      (character >= 'a' && character <= 'f');
           });
}

RecordingsFolder::RecordingsFolder(std::filesystem::path folder) : m_folder(std::move(folder)) {}

support::Status RecordingsFolder::prepare() const {
    if (auto made = make_private_folders(m_folder); !made) return made;
    struct stat status {};
    if (::stat(m_folder.c_str(), &status) != 0) return path_error(m_folder, errno);
    // A plain file at this path gets through make_private_folders via EEXIST and is caught here.
    if (!S_ISDIR(status.st_mode)) return path_error(m_folder, ENOTDIR);
    // Others must not list or open recordings, whatever made the folder before.
    if ((status.st_mode & 077) != 0 && ::chmod(m_folder.c_str(), 0700) != 0)
        return path_error(m_folder, errno);
    return support::Status::success();
}

support::Result<std::filesystem::path> RecordingsFolder::path_for(std::string_view id) const {
    if (!is_valid_journal_id(id)) return support::make_error("录音编号无效");
    return m_folder / (std::string(id) + std::string(journal_suffix));
}

support::Result<std::vector<ListedJournal>> RecordingsFolder::list(const MasterKey& key) const {
    std::error_code error;
    std::filesystem::directory_iterator entries(m_folder, error);
    if (error) return support::make_error(m_folder.string() + ": " + error.message());
    std::vector<ListedJournal> journals;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(journal_suffix)) continue;
        const std::string id = name.substr(0, name.size() - journal_suffix.size());
        // Only names ending in .journal with a valid id are considered; an error from
        // is_regular_file counts as not regular, so that entry is skipped.
        if (!is_valid_journal_id(id) || !entry.is_regular_file(error) || entry.is_symlink(error))
            continue;
        auto reader = JournalReader::open(entry.path(), key);
        // A journal that will not open with this key is skipped without an error, so one
        // unreadable file does not hide the rest.
        if (!reader) continue;
        journals.push_back(ListedJournal{id, reader.value().start()});
    }
    // Equal start times are ordered by id, so repeated listings come back in the same order.
    std::sort(journals.begin(), journals.end(), [](const auto& left, const auto& right) {
        return std::tie(left.start.started_at_ms, left.id) <
               std::tie(right.start.started_at_ms, right.id);
    });
    return journals;
}

support::Status RecordingsFolder::remove(std::string_view id) const {
    auto path = path_for(id);
    if (!path) return path.error();
    // ENOENT counts as success, so removing the same id twice is not an error.
    if (::unlink(path.value().c_str()) != 0 && errno != ENOENT)
        return support::make_error(file_error_text(errno));
    return support::Status::success();
}

}  // namespace recording::journal
