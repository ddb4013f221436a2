/*
 * Tests for the master key, key derivation and key storage. MasterKeyTest checks that moving a key
 * wipes the source and that derive_journal_key depends on the salt. KeyFileTest covers KeyFile: a
 * new key file is private, a loose mode is tightened, racing callers agree on one key, and
 * unusable files are refused and left untouched. ScriptedPlace answers find and keep as
 * configured, so PreferredKeyStore can be checked for which source it takes a key from and where
 * it keeps a new one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "journal_fixture.hpp"
#include "recording/journal/key_file.hpp"

namespace recording::journal {
namespace {

using namespace testing;

// Copies the key bytes so they can be compared after the key has changed or gone.
Bytes bytes_of(const MasterKey& key) {
    return Bytes(key.bytes().begin(), key.bytes().end());
}

TEST(MasterKeyTest, MovedFromKeyIsWiped) {
    MasterKey key = test_key();
    const Bytes original = bytes_of(key);
    MasterKey moved = std::move(key);
    EXPECT_EQ(bytes_of(moved), original);
    // After the move, every byte left in the source must be zero.
    EXPECT_TRUE(std::all_of(key.bytes().begin(), key.bytes().end(),  // NOLINT: moved from
                            [](std::uint8_t byte) { return byte == 0; }));
}

TEST(MasterKeyTest, JournalKeysDifferBySaltAndRepeatForTheSameSalt) {
    const Bytes salt_a(salt_size, 1), salt_b(salt_size, 2);
    const auto a = derive_journal_key(test_key(), salt_a);
    const auto a_again = derive_journal_key(test_key(), salt_a);
    const auto b = derive_journal_key(test_key(), salt_b);
    ASSERT_TRUE(a && a_again && b);
    // Derivation depends only on master key and salt: the same salt gives identical bytes, a
    // different salt gives different ones, and neither equals the master key.
    EXPECT_TRUE(std::ranges::equal(a.value().bytes(), a_again.value().bytes()));
    EXPECT_FALSE(std::ranges::equal(a.value().bytes(), b.value().bytes()));
    EXPECT_FALSE(std::ranges::equal(a.value().bytes(), test_key().bytes()));
}

class KeyFileTest : public ::testing::Test {
protected:
    TemporaryFolder m_temporary;
    // Neither parent folder exists yet, so load_or_create has to create them. The parent's mode is
    // checked below.
    std::filesystem::path m_path = m_temporary / "data/com.tessam.recorder/journal.key";
};

TEST_F(KeyFileTest, CreatedPrivateOnceAndReusedAfter) {
    KeyFile file(m_path);
    // find returns a result holding an optional key. An empty optional means no key file yet.
    EXPECT_FALSE(file.find().value());
    auto created = file.load_or_create();
    ASSERT_TRUE(created) << created.error_text();
    EXPECT_EQ(mode_of(m_path), 0600u);
    EXPECT_EQ(mode_of(m_path.parent_path()), 0700u);
    EXPECT_EQ(read_file(m_path), bytes_of(created.value()));
    // Nothing left beside it from the way it was written.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_path.parent_path()), {}), 1);

    auto again = KeyFile(m_path).load_or_create();
    ASSERT_TRUE(again);
    EXPECT_EQ(bytes_of(again.value()), bytes_of(created.value()));
}

// Eight threads race to create the same key file. A thread that fails leaves its slot empty and
// breaks the equality check. If every thread failed, the size check catches it, because the empty
// front has size 0 rather than key_size.
TEST_F(KeyFileTest, ProcessesStartingTogetherShareOneKey) {
    constexpr int count = 8;
    std::vector<Bytes> keys(count);
    std::vector<std::thread> threads;
    for (int index = 0; index < count; ++index)
        threads.emplace_back([&, index] {
            auto key = KeyFile(m_path).load_or_create();
            if (key) keys[static_cast<std::size_t>(index)] = bytes_of(key.value());
        });
    for (auto& thread : threads) thread.join();
    for (const auto& key : keys) EXPECT_EQ(key, keys.front());
    EXPECT_EQ(keys.front().size(), key_size);
}

TEST_F(KeyFileTest, LooseModeIsTightenedAndTheKeyKept) {
    // Creates the key first, then loosens its mode to 0644 so the next load has to restore 0600
    // without replacing the bytes.
    const Bytes original = bytes_of(KeyFile(m_path).load_or_create().value());
    ASSERT_EQ(::chmod(m_path.c_str(), 0644), 0);
    auto loaded = KeyFile(m_path).load_or_create();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(bytes_of(loaded.value()), original);
    EXPECT_EQ(mode_of(m_path), 0600u);
}

TEST_F(KeyFileTest, UnusableFilesAreRefusedAndLeftAlone) {
    const auto valid = m_temporary / "valid.key";
    // A valid key-sized target, so the link case is refused for being a link, not for its
    // contents.
    write_file(valid, Bytes(key_size, 5));
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"too short", [&] { write_file(m_path, Bytes(key_size - 1, 5)); }},
        {"too long", [&] { write_file(m_path, Bytes(key_size + 1, 5)); }},
        {"empty", [&] { write_file(m_path, Bytes()); }},
        {"a folder", [&] { std::filesystem::create_directory(m_path); }},
        {"a link", [&] { std::filesystem::create_symlink(valid, m_path); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        // Each case starts from scratch: whatever the last case left is removed and the parent
        // folders are made again.
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path.parent_path());
        make();
        // symlink_status does not follow links, so the link case records a link and later checks
        // that it is still one.
        const auto before = std::filesystem::symlink_status(m_path).type();
        const Bytes contents =
            std::filesystem::is_regular_file(m_path) ? read_file(m_path) : Bytes();
        auto loaded = KeyFile(m_path).load_or_create();
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error_text().starts_with("密钥文件无法使用：")) << loaded.error_text();
        EXPECT_EQ(std::filesystem::symlink_status(m_path).type(), before);
        // Contents are compared only for regular files. Folders and links are checked by type
        // alone.
        if (before == std::filesystem::file_type::regular) {
            EXPECT_EQ(read_file(m_path), contents);
        }
    }
}

// A key place that answers as told and records what it was asked to keep.
class ScriptedPlace final : public KeyPlace {
public:
    // key makes find return test_key(1), none returns no key, and unavailable returns an error.
    enum class Answer { key, none, unavailable };
    Answer answer = Answer::none;
    bool keeps = true;
    std::optional<Bytes> kept;

    support::Result<std::optional<MasterKey>> find() override {
        if (answer == Answer::unavailable) return support::make_error("no Secret Service");
        if (answer == Answer::none) return std::optional<MasterKey>();
        return std::optional<MasterKey>(test_key(1));
    }
    support::Status keep(const MasterKey& key) override {
        // The bytes are recorded before the keeps check, so a failed keep still shows which key
        // was offered.
        kept = bytes_of(key);
        if (!keeps) return support::make_error("locked");
        return support::Status::success();
    }
};

// Each case sets up an optional key file holding test_key(2) and a place answering as scripted,
// then checks which key load_or_create returned and where any new key ended up.
TEST_F(KeyFileTest, PreferredStoreChoosesThePlaceThenTheFile) {
    using Answer = ScriptedPlace::Answer;
    const Bytes place_key = bytes_of(test_key(1));
    const Bytes file_key = bytes_of(test_key(2));
    struct Case {
        std::string name;
        Answer answer;
        bool keeps;
        bool file_exists;
        std::string expected;  // "place", "file", "new kept in place", "new in file"
    };
    const std::vector<Case> cases = {
        {"the place's key wins over a file", Answer::key, true, true, "place"},
        {"a place without a key leaves a file's key in use", Answer::none, true, true, "file"},
        {"a new key goes to the place", Answer::none, true, false, "new kept in place"},
        {"a place that cannot keep it: the same key to the file", Answer::none, false, false,
         "new in file"},
        {"no place: the file", Answer::unavailable, true, true, "file"},
        {"no place and no file: a new file", Answer::unavailable, true, false, "new in file"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(m_path);
        if (test.file_exists) {
            std::filesystem::create_directories(m_path.parent_path());
            write_file(m_path, file_key);
            ::chmod(m_path.c_str(), 0600);
        }
        auto place = std::make_unique<ScriptedPlace>();
        place->answer = test.answer;
        place->keeps = test.keeps;
        // The reference stays valid after the move because the store owns the same object until
        // the end of this iteration.
        ScriptedPlace& seen = *place;
        PreferredKeyStore store(std::move(place), KeyFile(m_path));
        auto key = store.load_or_create();
        ASSERT_TRUE(key) << key.error_text();
        const Bytes got = bytes_of(key.value());
        if (test.expected == "place") {
            EXPECT_EQ(got, place_key);
        }
        if (test.expected == "file") {
            EXPECT_EQ(got, file_key);
        }
        if (test.expected == "new kept in place") {
            EXPECT_EQ(seen.kept, got);
            // When the place keeps a new key, no key file is written.
            EXPECT_FALSE(std::filesystem::exists(m_path));
        }
        if (test.expected == "new in file") {
            EXPECT_EQ(read_file(m_path), got);
            // When the place could not keep the key, it must have been offered the same key that
            // went to the file.
            if (seen.kept) {
                EXPECT_EQ(*seen.kept, got);
            }
        }
        if (test.expected == "place" || test.expected == "file") {
            // A key found in the place or the file is never offered to the place for keeping.
            EXPECT_FALSE(seen.kept);
        }
    }
}

}  // namespace
}  // namespace recording::journal
