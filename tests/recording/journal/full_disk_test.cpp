// A journal on a real full disk: run by CTest in a private mount namespace over a small tmpfs
// (JOURNAL_FULL_DISK_DIR); skipped where no such folder is given.
#include <gtest/gtest.h>

#include <cstdlib>

#include "journal_fixture.hpp"

namespace recording::journal {
namespace {

using namespace testing;

TEST(FullDiskTest, FullDiskIsReportedAndTheJournalGoesOnOnceThereIsRoom) {
    const char* folder = std::getenv("JOURNAL_FULL_DISK_DIR");
    if (!folder) GTEST_SKIP() << "JOURNAL_FULL_DISK_DIR not set";
    const std::filesystem::path path = std::filesystem::path(folder) / "full.journal";
    const std::filesystem::path filler = std::filesystem::path(folder) / "filler";
    const MasterKey key = test_key();

    auto writer = JournalWriter::create(path, key, test_start());
    ASSERT_TRUE(writer) << writer.error_text();
    // Everything but a few pages goes to the filler, so the journal soon meets the end.
    write_file(filler, Bytes(40 * 1024, 0));

    std::size_t appended = 0;
    std::optional<std::string> failure;
    for (; appended < 1000 && !failure; ++appended) {
        auto status = writer.value().append_audio(test_chunk(appended));
        if (!status) failure = status.error_text();
    }
    ASSERT_TRUE(failure) << "the disk never filled";
    EXPECT_EQ(*failure, "磁盘空间不足");
    // While full, the file reads as the records that fit, with no damage and no torn tail.
    const auto while_full = read_back(path, key);
    ASSERT_FALSE(while_full.error) << *while_full.error;
    EXPECT_FALSE(while_full.torn_tail_dropped);
    EXPECT_LT(while_full.audio.size(), appended);

    // Room again: the waiting records and new ones go out in order.
    std::filesystem::remove(filler);
    for (std::size_t more = 0; more < 10; ++more, ++appended)
        ASSERT_TRUE(writer.value().append_audio(test_chunk(appended)));
    ASSERT_TRUE(writer.value().close());
    const auto read = read_back(path, key);
    ASSERT_FALSE(read.error) << *read.error;
    ASSERT_EQ(read.audio.size(), appended);
    for (std::size_t number = 0; number < appended; ++number)
        ASSERT_EQ(read.audio[number], test_chunk(number)) << number;
}

}  // namespace
}  // namespace recording::journal
