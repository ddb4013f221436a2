/*
 * Tests for journal ids and RecordingsFolder. make_journal_id must produce distinct ids that pass
 * is_valid_journal_id, and path_for and remove must reject every malformed id, including path-like
 * and non-ASCII ones. RecordingsFolderTest builds real journals in a nested folder to check that
 * prepare creates or tightens private folders, that list returns journals readable with the key in
 * start-time order and skips every other entry, and that remove is idempotent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "journal_fixture.hpp"
#include "recording/journal/recordings_folder.hpp"

namespace recording::journal {
namespace {

using namespace testing;

TEST(JournalIdTest, NewIdsAreValidAndDistinct) {
    std::set<std::string> ids;
    for (int round = 0; round < 100; ++round) {
        auto id = make_journal_id();
        ASSERT_TRUE(id);
        EXPECT_TRUE(is_valid_journal_id(id.value())) << id.value();
        ids.insert(id.value());
    }
    // A hundred entries in the set means no id repeated.
    EXPECT_EQ(ids.size(), 100u);
}

TEST(JournalIdTest, OnlyThirtyTwoLowercaseHexCharactersPass) {
    const std::string valid = "0123456789abcdef0123456789abcdef";
    const std::vector<std::pair<std::string, bool>> cases = {
        {valid, true},
        {"ffffffffffffffffffffffffffffffff", true},
        {"0123456789ABCDEF0123456789ABCDEF", false},
        {valid.substr(1), false},
        {valid + "0", false},
        {"", false},
        {"0123456789abcdef0123456789abcdeg", false},
        {"../../../../../../../../etc/pass", false},
        {"0123456789abcdef/123456789abcdef", false},
        {"0123456789abcdef.123456789abcdef", false},
        {std::string("0123456789abcdef\0"
                     "123456789abcde",
                     32),
         false},
        {"0123456789abcdef0123456789abcd\xc3\xa9", false},
        {valid + ".journal", false},
    };
    TemporaryFolder temporary;
    const RecordingsFolder folder(temporary.path());
    for (const auto& [id, expected] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(is_valid_journal_id(id), expected);
        EXPECT_EQ(bool(folder.path_for(id)), expected);
        if (!expected) {
            EXPECT_EQ(folder.remove(id).error_text(), "录音编号无效");
        }
    }
    // A valid id maps to the folder path joined with the id plus .journal.
    EXPECT_EQ(folder.path_for(valid).value(), temporary.path() / (valid + ".journal"));
}

class RecordingsFolderTest : public ::testing::Test {
protected:
    TemporaryFolder m_temporary;
    std::filesystem::path m_path = m_temporary / "data/com.tessam.recorder/recordings";
    // Declared after m_path, so m_path is already set when the folder is built from it.
    RecordingsFolder m_folder{m_path};
    MasterKey m_key = test_key();

    std::string add_journal(std::int64_t started_at_ms, const MasterKey& key) {
        const std::string id = make_journal_id().value();
        // Writes a single chunk and no End record, with the start id matching the file's name.
        write_journal(m_folder.path_for(id).value(), key, 1, std::nullopt,
                      test_start(started_at_ms, id));
        return id;
    }
};

TEST_F(RecordingsFolderTest, PrepareMakesAPrivateFolderAndTightensALooseOne) {
    ASSERT_TRUE(m_folder.prepare());
    EXPECT_EQ(mode_of(m_path), 0700u);
    EXPECT_EQ(mode_of(m_path.parent_path()), 0700u);
    ASSERT_EQ(::chmod(m_path.c_str(), 0755), 0);
    // A second prepare on an existing folder with mode 0755 must tighten it back to 0700.
    ASSERT_TRUE(m_folder.prepare());
    EXPECT_EQ(mode_of(m_path), 0700u);
}

TEST_F(RecordingsFolderTest, PrepareRefusesAFileInThePlaceOfTheFolder) {
    std::filesystem::create_directories(m_path.parent_path());
    write_file(m_path, Bytes{1});
    EXPECT_FALSE(m_folder.prepare());
}

TEST_F(RecordingsFolderTest, ListsJournalsOldestFirstAndLeavesEverythingElseAlone) {
    ASSERT_TRUE(m_folder.prepare());
    // Journals are added out of start-time order, so a correct listing shows sorting by
    // started_at_ms rather than by creation.
    const std::string newest = add_journal(3000, m_key);
    const std::string oldest = add_journal(1000, m_key);
    const std::string middle = add_journal(2000, m_key);
    // It starts at 500, so it would be listed first if list could read it. Its absence shows
    // journals unreadable with this key are skipped, and the check below shows they are not
    // deleted.
    const std::string other_key = add_journal(500, test_key(99));
    const std::vector<std::filesystem::path> strays = {
        m_path / "notes.txt",
        m_path / (newest + ".journal.part"),
        m_path / "0123456789ABCDEF0123456789ABCDEF.journal",
    };
    for (const auto& stray : strays)
        write_file(stray, read_file(m_folder.path_for(oldest).value()));
    std::filesystem::create_directory(m_path / "0123456789abcdef0123456789abcdef.journal");

    auto listed = m_folder.list(m_key);
    ASSERT_TRUE(listed) << listed.error_text();
    std::vector<std::string> ids;
    for (const auto& journal : listed.value()) ids.push_back(journal.id);
    EXPECT_EQ(ids, (std::vector<std::string>{oldest, middle, newest}));
    EXPECT_EQ(listed.value().front().start.started_at_ms, 1000);
    EXPECT_EQ(listed.value().front().start.id, oldest);

    for (const auto& stray : strays) EXPECT_TRUE(std::filesystem::exists(stray)) << stray;
    EXPECT_TRUE(std::filesystem::exists(m_folder.path_for(other_key).value()));
}

TEST_F(RecordingsFolderTest, RemoveDeletesOneJournalAndToleratesAMissingOne) {
    ASSERT_TRUE(m_folder.prepare());
    const std::string kept = add_journal(1000, m_key);
    const std::string removed = add_journal(2000, m_key);
    ASSERT_TRUE(m_folder.remove(removed));
    EXPECT_FALSE(std::filesystem::exists(m_folder.path_for(removed).value()));
    EXPECT_TRUE(std::filesystem::exists(m_folder.path_for(kept).value()));
    // Removing an id that is already gone still succeeds.
    EXPECT_TRUE(m_folder.remove(removed));
    EXPECT_EQ(m_folder.list(m_key).value().size(), 1u);
}

}  // namespace
}  // namespace recording::journal
