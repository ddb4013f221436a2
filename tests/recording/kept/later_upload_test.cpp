/*
 * Tests the later upload of kept journals: each test writes a journal with JournalWriter, runs
 * run_later_upload against a ScriptedServer whose peer script plays the service, then checks the
 * SessionResult and what the service received. take_and_confirm is the script for a service that
 * confirms, collecting audio frames into a shared Received. test_settings gives long limits, and a
 * test lowers only the one it exercises.
 */
#include "recording/kept/later_upload.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/recordings_folder.hpp"
#include "recording/upload/server_message.hpp"
#include "scripted_server.hpp"

namespace recording::kept {
namespace {

using namespace std::chrono_literals;
using session_test::Frame;
using session_test::Peer;
using session_test::ScriptedServer;

// What the service got of one later upload.
struct Received {
    // Guards the fields below, which the peer script fills on the server's side while the test
    // reads them after the upload returns.
    std::mutex mutex;
    std::string audio;
    std::string end;
    // Time from the first to the last binary frame; stays zero when no audio arrives.
    std::chrono::steady_clock::duration first_to_last_frame{};
};

// A service that takes the whole recording and confirms it.
void take_and_confirm(Peer& peer, Received& received) {
    // The client must send the start message before audio can flow; ready is the service's answer
    // that lets it begin.
    peer.accept_upgrade(peer.read_request());
    EXPECT_EQ(peer.read_frame().payload, R"({"type":"start"})");
    peer.send_text(R"({"type":"ready"})");
    std::optional<std::chrono::steady_clock::time_point> first;
    std::chrono::steady_clock::time_point last;
    for (;;) {
        Frame frame = peer.read_frame();
        // Binary frames carry audio; each one moves last, and only the first sets first, so the
        // span shows the pacing.
        if (frame.opcode == session_test::binary_opcode) {
            last = std::chrono::steady_clock::now();
            if (!first) first = last;
            std::lock_guard lock(received.mutex);
            received.audio += frame.payload;
            continue;
        }
        // Frames that are neither binary nor text are skipped; the first text frame after ready is
        // taken as the end message.
        if (frame.opcode != session_test::text_opcode) continue;
        std::lock_guard lock(received.mutex);
        received.end = frame.payload;
        if (first) received.first_to_last_frame = last - *first;
        break;
    }
    // Confirms with recording_id 5, which the test expects back as RecordingOutcome{true, 5,
    // nullopt}.
    peer.send_text(R"({"type":"end","recording_saved":true,"recording_id":5})");
    // Drains until a close frame, then expects end of stream: after the confirmation the client
    // has to close the session itself.
    for (Frame frame = peer.read_frame(); frame.opcode != session_test::close_opcode;
         frame = peer.read_frame()) {
    }
    peer.expect_eof();
}

upload::SessionSettings test_settings() {
    upload::SessionSettings settings;
    // Three 60 s liveness values, far beyond the few seconds these tests run.
    settings.confirm_limit = 20s;
    settings.liveness = {60s, 60s, 60s};
    return settings;
}

// A kept recording goes to its new session whole, no faster than 8 times real time, and
// ends with the recording's duration: its End record's, or its audio's when the app was
// killed before the stop.
TEST(LaterUpload, StreamsTheWholeJournalPacedAndEndsWithItsDuration) {
    struct Case {
        const char* name;
        std::optional<journal::EndInfo> end;
        std::uint64_t expected_duration;
    };
    // Without an End record the duration comes from the audio: 40 chunks of 3200 bytes are 128000
    // bytes, and 128000 / 32000 gives 4 s. With one, its 5 s wins over the audio's 4.
    const Case cases[] = {
        {"stopped", journal::EndInfo{5, "网络中断"}, 5},
        {"killed", std::nullopt, 4},
    };
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("later-upload-" + std::to_string(::getpid()));
    auto key = std::make_shared<const journal::MasterKey>(journal::MasterKey::generate().value());
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // A fresh folder for each case, so the second case never sees the first one's journal.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        journal::StartInfo start;
        start.id = journal::make_journal_id().value();
        const auto path = folder / (start.id + ".journal");
        std::string audio;
        {
            auto writer = journal::JournalWriter::create(path, *key, start);
            ASSERT_TRUE(writer) << writer.error_text();
            // Four seconds in chunks of 100 ms, each of its own bytes.
            for (int number = 0; number < 40; ++number) {
                // Each chunk is filled with its own number, so a lost or reordered chunk changes
                // the byte comparison.
                const AudioChunk chunk(3200, static_cast<std::uint8_t>(number));
                audio.append(chunk.begin(), chunk.end());
                ASSERT_TRUE(writer.value().append_audio(chunk));
            }
            if (test_case.end) {
                ASSERT_TRUE(writer.value().append_end(*test_case.end));
            }
            ASSERT_TRUE(writer.value().close());
        }

        Received received;
        ScriptedServer server([&received](Peer& peer, int) { take_and_confirm(peer, received); });
        std::vector<int> progress;
        std::mutex progress_mutex;
        // Progress reports are collected under their own mutex and checked only after the upload
        // has returned.
        LaterUpload later{path, key, server.url(), {}, [&](int percent) {
                              std::lock_guard lock(progress_mutex);
                              progress.push_back(percent);
                          }};
        const SessionResult result = run_later_upload(std::move(later), test_settings());
        ASSERT_TRUE(result) << result.error_text();
        EXPECT_EQ(result.value(), (RecordingOutcome{true, 5, std::nullopt}))
            << result.value().error.value_or("");

        std::lock_guard lock(received.mutex);
        // Compares with == inside EXPECT_TRUE so a failure prints the two sizes instead of 128000
        // bytes.
        EXPECT_TRUE(received.audio == audio)
            << received.audio.size() << " bytes of " << audio.size();
        EXPECT_EQ(received.end, upload::make_end_message(test_case.expected_duration));
        // 3.9 s of audio after the first frame, at 8 times real time: 0.4875 s at least.
        EXPECT_GE(received.first_to_last_frame, 450ms);
        std::lock_guard progress_lock(progress_mutex);
        ASSERT_FALSE(progress.empty());
        // The last progress report has to be 100.
        EXPECT_EQ(progress.back(), 100);
    }
    std::filesystem::remove_all(folder);
}

// A service that takes the whole recording and never confirms it: the minute for the
// confirmation (here a second) counts from the end message written, and the recording stays
// kept. A session that waited for a message instead never ended.
TEST(LaterUpload, AnUnconfirmedUploadEndsAfterTheConfirmationLimit) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("later-unconfirmed-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto key = std::make_shared<const journal::MasterKey>(journal::MasterKey::generate().value());
    journal::StartInfo start;
    start.id = journal::make_journal_id().value();
    const auto path = folder / (start.id + ".journal");
    {
        auto writer = journal::JournalWriter::create(path, *key, start);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer.value().append_audio(AudioChunk(3200, 1)));
        ASSERT_TRUE(writer.value().append_end(journal::EndInfo{1, "x"}));
        ASSERT_TRUE(writer.value().close());
    }
    // This service never sends the end confirmation. PeerClosed is caught because the client may
    // drop the connection without sending a close frame.
    ScriptedServer server([](Peer& peer, int) {
        peer.accept_upgrade(peer.read_request());
        peer.send_text(R"({"type":"ready"})");
        // Reads on without answering until the session closes.
        try {
            for (Frame frame = peer.read_frame(); frame.opcode != session_test::close_opcode;
                 frame = peer.read_frame()) {
            }
        } catch (const session_test::PeerClosed&) {
        }
    });
    upload::SessionSettings settings = test_settings();
    settings.confirm_limit = 1s;
    // Runs on its own thread so a session that never ends fails the wait below after 15 s instead
    // of hanging the test run.
    auto ended = std::async(std::launch::async, [&] {
        return run_later_upload(LaterUpload{path, key, server.url(), {}, {}}, settings);
    });
    ASSERT_EQ(ended.wait_for(15s), std::future_status::ready) << "the session never ended";
    const SessionResult result = ended.get();
    ASSERT_TRUE(result) << result.error_text();
    // The timeout ends the session without saving the recording, so the journal stays kept for a
    // later try.
    EXPECT_EQ(result.value().error, "等待结束确认超时");
    EXPECT_FALSE(result.value().recording_saved);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace recording::kept
