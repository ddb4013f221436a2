#include "recording/journal_recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/recordings_folder.hpp"
#include "recording/sealed_journal.hpp"

namespace recording {
namespace {

using namespace std::chrono_literals;

// What the journal thread did, seen from outside; every wait gives up after 10 s.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AudioChunk> journaled;
    std::vector<AudioChunk> fed;
    std::optional<std::uint64_t> feed_end;
    int flushes = 0;
    std::optional<journal::EndInfo> kept_with;
    bool discarded = false;
    std::vector<std::optional<std::string>> journal_states;
    std::optional<JournalLeft> left;
    // Appends fail with this text while it is set.
    std::optional<std::string> append_failure;

    template <typename Condition>
    bool wait(Condition condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, condition);
    }
    template <typename Change>
    void update(Change change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

class FakeJournal final : public RecordingJournal {
public:
    explicit FakeJournal(Seen& seen) : m_seen(seen) {}
    support::Status append_audio(std::span<const std::uint8_t> pcm) override {
        std::optional<std::string> failure;
        m_seen.update([&] {
            failure = m_seen.append_failure;
            if (!failure) m_seen.journaled.emplace_back(pcm.begin(), pcm.end());
        });
        if (failure) return support::make_error(*failure);
        return {};
    }
    support::Status flush_to_disk() override {
        m_seen.update([&] { ++m_seen.flushes; });
        return {};
    }
    support::Status keep(const journal::EndInfo& end) override {
        m_seen.update([&] { m_seen.kept_with = end; });
        return {};
    }
    support::Status discard() override {
        m_seen.update([&] { m_seen.discarded = true; });
        return {};
    }

private:
    Seen& m_seen;
};

class FakeOutlet final : public LiveOutlet {
public:
    explicit FakeOutlet(Seen& seen) : m_seen(seen) {}
    void push(AudioChunk chunk) override {
        m_seen.update([&] { m_seen.fed.push_back(std::move(chunk)); });
    }
    void end(std::uint64_t duration_seconds) override {
        m_seen.update([&] { m_seen.feed_end = duration_seconds; });
    }

private:
    Seen& m_seen;
};

AudioChunk chunk_number(int number) {
    return AudioChunk(320, static_cast<std::uint8_t>(number));
}

std::vector<AudioChunk> chunks(int first, int last) {
    std::vector<AudioChunk> made;
    for (int number = first; number <= last; ++number) made.push_back(chunk_number(number));
    return made;
}

journal::MasterKey new_key() {
    auto key = journal::MasterKey::generate();
    if (!key) throw std::runtime_error(key.error_text());
    return std::move(key.value());
}

class JournalThread : public testing::Test {
protected:
    // The thread reports into `seen` until it has left its journal: wait for that.
    ~JournalThread() override {
        if (!recorder) return;
        recorder.reset();
        audio.release();
        EXPECT_TRUE(seen.wait([this] { return seen.left.has_value(); }));
    }

    // Starts the recorder on a slot whose key is known unless told otherwise.
    void start(bool key_known = true, std::chrono::milliseconds flush_interval = 2000ms) {
        if (key_known) key->provide(new_key());
        auto [sender, receiver] = make_bounded_channel<AudioChunk>(audio_channel_capacity);
        audio = std::move(sender);
        JournalRecorderParams params;
        params.audio_receiver = std::move(receiver);
        params.key = key;
        params.open_journal =
            [this](
                const journal::MasterKey&) -> support::Result<std::unique_ptr<RecordingJournal>> {
            if (open_failure) return support::make_error(*open_failure);
            return std::unique_ptr<RecordingJournal>(std::make_unique<FakeJournal>(seen));
        };
        params.live = std::make_shared<FakeOutlet>(seen);
        params.on_journal_state = [this](std::optional<std::string> failure) {
            seen.update([&] { seen.journal_states.push_back(failure); });
        };
        params.on_finished = [this](JournalLeft left) { seen.update([&] { seen.left = left; }); };
        params.flush_interval = flush_interval;
        recorder = std::make_unique<JournalRecorder>(std::move(params));
    }

    void send(int first, int last) {
        for (int number = first; number <= last; ++number) {
            ASSERT_EQ(audio.try_send(chunk_number(number)), std::nullopt);
        }
    }

    // The stop: duration first, then capture's channel closes.
    void stop(std::uint64_t duration_seconds) {
        recorder->set_duration(duration_seconds);
        audio.release();
        ASSERT_TRUE(seen.wait([this] { return seen.feed_end.has_value(); }));
    }

    Seen seen;
    std::shared_ptr<kept::KeySlot> key = std::make_shared<kept::KeySlot>();
    std::optional<std::string> open_failure;
    Sender<AudioChunk> audio;
    std::unique_ptr<JournalRecorder> recorder;
};

// Every chunk reaches the journal and the live upload in capture's order; the stop ends the
// live feed with the duration, and the live upload's result decides the journal's fate.
TEST_F(JournalThread, JournalsAndFeedsEveryChunkThenLeavesTheJournalAsTheUploadEnded) {
    struct Case {
        bool confirmed;
        JournalLeft left;
    };
    for (const Case test_case :
         {Case{true, JournalLeft::Deleted}, Case{false, JournalLeft::Kept}}) {
        SCOPED_TRACE(test_case.confirmed);
        seen.journaled.clear();
        seen.fed.clear();
        seen.feed_end.reset();
        seen.left.reset();
        seen.discarded = false;
        seen.kept_with.reset();
        key = std::make_shared<kept::KeySlot>();
        start();
        send(1, 200);
        stop(9);
        {
            std::lock_guard lock(seen.mutex);
            EXPECT_EQ(seen.fed, chunks(1, 200));
            EXPECT_EQ(seen.journaled, chunks(1, 200));
            EXPECT_EQ(*seen.feed_end, 9u);
            // Nothing is decided before the live upload's result.
            EXPECT_FALSE(seen.left.has_value());
        }
        recorder->finish(test_case.confirmed, journal::EndInfo{9, "网络中断"});
        ASSERT_TRUE(seen.wait([this] { return seen.left.has_value(); }));
        EXPECT_EQ(*seen.left, test_case.left);
        EXPECT_EQ(seen.discarded, test_case.confirmed);
        const std::optional<journal::EndInfo> kept_with =
            test_case.confirmed ? std::nullopt
                                : std::optional<journal::EndInfo>(journal::EndInfo{9, "网络中断"});
        EXPECT_EQ(seen.kept_with, kept_with);
        EXPECT_TRUE(seen.journal_states.empty());
    }
}

// The keyring answers seconds after the press: the audio waits in memory and none is lost.
TEST_F(JournalThread, AKeyThatComesLateLosesNothing) {
    start(false);
    send(1, 150);
    ASSERT_TRUE(seen.wait([this] { return seen.fed.size() == 150; }));
    EXPECT_TRUE(seen.journaled.empty());
    key->provide(new_key());
    send(151, 300);
    stop(3);
    recorder->finish(false, journal::EndInfo{3, "x"});
    ASSERT_TRUE(seen.wait([this] { return seen.left.has_value(); }));
    EXPECT_EQ(seen.journaled, chunks(1, 300));
    EXPECT_EQ(*seen.left, JournalLeft::Kept);
}

// A stop before the key came: the journal is written once it comes, before it is kept.
TEST_F(JournalThread, AStopBeforeTheKeyCameWaitsForItToKeepTheAudio) {
    start(false);
    send(1, 20);
    stop(1);
    recorder->finish(false, journal::EndInfo{1, "未连接上传"});
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(seen.left.has_value());
    key->provide(new_key());
    ASSERT_TRUE(seen.wait([this] { return seen.left.has_value(); }));
    EXPECT_EQ(seen.journaled, chunks(1, 20));
    EXPECT_EQ(*seen.left, JournalLeft::Kept);
}

// A full disk: the live upload still gets every chunk, the failure is told once, and its end
// once a write succeeds again.
TEST_F(JournalThread, AJournalThatCannotBeWrittenNeverHoldsUpTheLiveUpload) {
    start();
    send(1, 10);
    ASSERT_TRUE(seen.wait([this] { return seen.journaled.size() == 10; }));
    seen.update([this] { seen.append_failure = "磁盘空间不足"; });
    send(11, 20);
    ASSERT_TRUE(seen.wait([this] { return seen.fed.size() == 20; }));
    seen.update([this] { seen.append_failure.reset(); });
    send(21, 30);
    stop(1);
    std::vector<AudioChunk> expected_journal = chunks(1, 10);
    for (AudioChunk& chunk : chunks(21, 30)) expected_journal.push_back(std::move(chunk));
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.fed, chunks(1, 30));
    EXPECT_EQ(seen.journaled, expected_journal);
    EXPECT_EQ(seen.journal_states,
              (std::vector<std::optional<std::string>>{"磁盘空间不足", std::nullopt}));
}

// No key at all, or a folder where no journal can be made: the recording goes on live.
TEST_F(JournalThread, WithoutAJournalTheAudioStillGoesLive) {
    struct Case {
        const char* name;
        bool key_absent;
        std::optional<std::string> open_failure;
        std::string told;
    };
    const Case cases[] = {
        {"no key", true, std::nullopt, "密钥不可用"},
        {"no folder", false, "No such file or directory", "No such file or directory"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        seen.fed.clear();
        seen.feed_end.reset();
        seen.left.reset();
        seen.journal_states.clear();
        key = std::make_shared<kept::KeySlot>();
        open_failure = test_case.open_failure;
        if (test_case.key_absent) key->provide(support::make_error("密钥不可用"));
        start(!test_case.key_absent);
        send(1, 50);
        stop(1);
        recorder->finish(false, journal::EndInfo{1, "x"});
        ASSERT_TRUE(seen.wait([this] { return seen.left.has_value(); }));
        EXPECT_EQ(seen.fed, chunks(1, 50));
        EXPECT_TRUE(seen.journaled.empty());
        EXPECT_EQ(*seen.left, JournalLeft::NotWritten);
        ASSERT_FALSE(seen.journal_states.empty());
        EXPECT_EQ(seen.journal_states.front(), test_case.told);
    }
}

// What was appended reaches the disk within the flush interval, even when no more audio
// comes to wake the thread (a microphone that stopped delivering).
TEST_F(JournalThread, FlushesWithinItsIntervalWithoutFurtherAudio) {
    start(true, 50ms);
    send(1, 1);
    ASSERT_TRUE(seen.wait([this] { return seen.journaled.size() == 1; }));
    EXPECT_TRUE(seen.wait([this] { return seen.flushes >= 1; }));
    // Nothing new, nothing more to flush.
    const int flushes = seen.flushes;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen.flushes, flushes);
    stop(1);
}

// A recording dropped without a stop (the app ends): its journal is kept as it is, without
// an end, and the live upload gets no end either.
TEST_F(JournalThread, ADroppedRecordingKeepsItsJournalAsItIs) {
    start();
    send(1, 5);
    audio.release();
    recorder.reset();
    ASSERT_TRUE(seen.wait([this] { return seen.left.has_value(); }));
    EXPECT_EQ(*seen.left, JournalLeft::Kept);
    EXPECT_FALSE(seen.kept_with.has_value());
    EXPECT_FALSE(seen.feed_end.has_value());
    EXPECT_EQ(seen.journaled, chunks(1, 5));
}

// The real journal in a folder: what the thread wrote reads back sealed, with its End; a
// confirmed recording leaves no file behind.
TEST(SealedJournal, WritesWhatTheThreadHandsItAndDeletesOnConfirmation) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("sealed-journal-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    const journal::MasterKey master = new_key();
    journal::StartInfo start;
    start.id = journal::make_journal_id().value();
    start.api_base = "https://clinic.test/api/v1";
    start.employee_id = 7;
    start.client_request_id = "3b1f0c8e-1d2a-4c5b-9e6f-7a8b9c0d1e2f";
    auto opened = sealed_journal_opener(folder, start)(master);
    ASSERT_TRUE(opened) << opened.error_text();
    RecordingJournal& written = *opened.value();
    for (const AudioChunk& chunk : chunks(1, 3)) ASSERT_TRUE(written.append_audio(chunk));
    ASSERT_TRUE(written.keep(journal::EndInfo{4, "网络中断"}));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    const auto path = folder / (start.id + ".journal");
    auto reader = journal::JournalReader::open(path, master);
    ASSERT_TRUE(reader) << reader.error_text();
    EXPECT_EQ(reader.value().start(), start);
    std::vector<AudioChunk> read;
    std::optional<journal::EndInfo> end;
    for (;;) {
        auto item = reader.value().next();
        ASSERT_TRUE(item) << item.error_text();
        if (auto* audio = std::get_if<journal::AudioRecord>(&item.value())) {
            read.emplace_back(audio->pcm.begin(), audio->pcm.end());
        } else if (auto* end_record = std::get_if<journal::EndRecord>(&item.value())) {
            end = end_record->end;
        } else {
            break;
        }
    }
    EXPECT_EQ(read, chunks(1, 3));
    EXPECT_EQ(end, (journal::EndInfo{4, "网络中断"}));

    start.id = journal::make_journal_id().value();
    auto confirmed = sealed_journal_opener(folder, start)(master);
    ASSERT_TRUE(confirmed);
    ASSERT_TRUE(confirmed.value()->append_audio(chunk_number(1)));
    ASSERT_TRUE(confirmed.value()->discard());
    EXPECT_FALSE(std::filesystem::exists(folder / (start.id + ".journal")));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace recording
