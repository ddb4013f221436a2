// The live feed between the journal thread and the live upload session.
#include "recording/upload/live_feed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

namespace {

using recording::AudioChunk;
using recording::upload::FeedEnded;
using recording::upload::FeedFailed;
using recording::upload::FeedRead;
using recording::upload::LiveFeed;
using recording::upload::NothingYet;

// Renders each kind of read as short text, so a whole sequence of reads can be checked with plain
// string comparisons.
std::string describe(const FeedRead& read) {
    if (auto* chunk = std::get_if<AudioChunk>(&read))
        return "chunk " + std::string(chunk->begin(), chunk->end());
    if (std::holds_alternative<NothingYet>(read)) return "nothing yet";
    if (auto* ended = std::get_if<FeedEnded>(&read))
        return "ended " + std::to_string(ended->duration_seconds);
    return "failed " + std::get<FeedFailed>(read).text;
}

AudioChunk chunk(std::string_view text) {
    return AudioChunk(text.begin(), text.end());
}

TEST(LiveFeed, GivesTheChunksInOrderThenItsFirstEnding) {
    LiveFeed feed;
    auto reader = feed.take_reader();
    ASSERT_TRUE(reader);
    EXPECT_FALSE(feed.take_reader()) << "one reader only";
    EXPECT_EQ(describe(reader->read()), "nothing yet");
    feed.push(chunk("a"));
    // An empty chunk is passed on as a chunk of its own, not skipped.
    feed.push(chunk(""));
    feed.push(chunk("b"));
    feed.end(7);
    // Only the first ending counts, and nothing comes after it.
    feed.fail("too late");
    feed.end(9);
    feed.push(chunk("c"));
    // The fifth read shows that the ending repeats on every later read; the failure, the second
    // end and chunk c, all given after end(7), never appear.
    for (const char* expected : {"chunk a", "chunk ", "chunk b", "ended 7", "ended 7"})
        EXPECT_EQ(describe(reader->read()), expected);

    LiveFeed failing;
    auto failing_reader = failing.take_reader();
    failing.push(chunk("a"));
    failing.fail("磁盘空间不足");
    failing.end(3);
    // Here fail comes first, so the later end(3) is ignored, and the failure text, non-ASCII
    // included, comes back unchanged and repeats.
    EXPECT_EQ(describe(failing_reader->read()), "chunk a");
    EXPECT_EQ(describe(failing_reader->read()), "failed 磁盘空间不足");
    EXPECT_EQ(describe(failing_reader->read()), "failed 磁盘空间不足");
}

TEST(LiveFeed, WakesItsReaderOnEveryChangeUntilTheWakerIsGone) {
    LiveFeed feed;
    auto reader = feed.take_reader();
    int wakes = 0;
    reader->set_waker([&] { ++wakes; });
    feed.push(chunk("a"));
    feed.push(chunk("b"));
    feed.end(1);
    // One wake for each of the two pushes and one for the ending.
    EXPECT_EQ(wakes, 3);
    // An empty function removes the waker, after which no change calls it.
    reader->set_waker({});
    feed.end(2);
    EXPECT_EQ(wakes, 3);
}

// Once the session is gone the journal thread's pushes go nowhere, and the audio the session
// left unread is let go with it.
TEST(LiveFeed, DropsWhatComesAfterTheReaderIsReleased) {
    LiveFeed feed;
    auto reader = feed.take_reader();
    std::atomic<int> wakes = 0;
    reader->set_waker([&] { ++wakes; });
    feed.push(chunk("unread"));
    EXPECT_FALSE(feed.reader_released());
    reader.reset();
    EXPECT_TRUE(feed.reader_released());
    feed.push(chunk("late"));
    // Only the push before the release woke the reader; the push after it did not call the waker.
    EXPECT_EQ(wakes, 1);
}

// Pushes from another thread while the reader drains, sleeping until woken: nothing lost,
// nothing out of order.
TEST(LiveFeed, HandsOverAcrossThreadsInOrder) {
    LiveFeed feed;
    auto reader = feed.take_reader();
    std::mutex mutex;
    std::condition_variable woken;
    // The flag is set and read under the mutex, so a wake that lands between a NothingYet read and
    // the wait is not lost: the wait then returns at once.
    bool wake = false;
    reader->set_waker([&] {
        std::lock_guard lock(mutex);
        wake = true;
        woken.notify_one();
    });
    // Ten thousand distinct numbered chunks make any loss, duplicate or reordering show up as a
    // mismatch against next.
    constexpr int count = 10'000;
    std::thread writer([&] {
        for (int i = 0; i < count; ++i) feed.push(chunk(std::to_string(i)));
        feed.end(count);
    });
    int next = 0;
    for (;;) {
        const FeedRead read = reader->read();
        if (auto* got = std::get_if<AudioChunk>(&read)) {
            ASSERT_EQ(std::string(got->begin(), got->end()), std::to_string(next));
            ++next;
        } else if (std::holds_alternative<FeedEnded>(read)) {
            break;
        } else {
            std::unique_lock lock(mutex);
            woken.wait(lock, [&] { return wake; });
            wake = false;
        }
    }
    writer.join();
    // The reader is destroyed after the mutex and condition variable that the waker refers to, so
    // the waker is removed first.
    reader->set_waker({});
    EXPECT_EQ(next, count);
}

}  // namespace
