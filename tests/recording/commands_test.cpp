#include "recording/command_table.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "held_capture.hpp"
#include "queued_event_loop.hpp"
#include "recorded_window.hpp"
#include "recording/journal/journal_file.hpp"
#include "recording/journal/recordings_folder.hpp"
#include "shell/save_dialog.hpp"

namespace recording {
namespace {

using namespace std::chrono_literals;

// What happened, in order, across the fake stream and the stand-in session.
class EventLog {
public:
    void add(std::string event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    bool wait_for(const std::string& event) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] {
            return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

enum class SessionEnding { OnStop, OnStopOnceReleased, AtOnce, Throws };

// Stands in for the upload session: records what reaches it and ends as told.
struct StandInSession {
    explicit StandInSession(EventLog& event_log) : log(event_log) {}

    EventLog& log;
    SessionEnding ending = SessionEnding::OnStop;
    SessionResult result = RecordingOutcome{true, 42, std::nullopt};
    // Reported to the recording's owner as soon as the session runs.
    std::vector<recording::NetworkState> network_reports;
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::vector<AudioChunk> chunks;
    std::string ws_url;
    // With OnStopOnceReleased the session keeps waiting for its confirmation until this is set.
    std::mutex release_mutex;
    std::condition_variable release_changed;
    bool released = false;

    void release() {
        std::lock_guard lock(release_mutex);
        released = true;
        release_changed.notify_all();
    }

    SessionResult run(upload::UploadParams params) {
        ++runs;
        {
            std::lock_guard lock(mutex);
            ws_url = params.ws_url;
        }
        for (const auto state : network_reports) params.on_network_change(state);
        if (ending == SessionEnding::Throws) throw std::runtime_error("session failed");
        if (ending == SessionEnding::AtOnce) return result;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (params.cancel.stop_requested()) {
                log.add("session cancelled");
                return support::make_error("cancelled");
            }
            upload::FeedRead read = params.feed->read();
            if (auto* chunk = std::get_if<AudioChunk>(&read)) {
                std::lock_guard lock(mutex);
                chunks.push_back(std::move(*chunk));
                continue;
            }
            if (auto* ended = std::get_if<upload::FeedEnded>(&read)) {
                log.add("stop received " + std::to_string(ended->duration_seconds));
                // The feed ends after the last chunk: nothing more can come.
                if (std::holds_alternative<upload::FeedEnded>(params.feed->read())) {
                    log.add("audio closed at stop");
                }
                if (ending == SessionEnding::OnStopOnceReleased) {
                    std::unique_lock lock(release_mutex);
                    release_changed.wait_for(lock, 10s, [this] { return released; });
                }
                return result;
            }
            std::this_thread::sleep_for(1ms);
        }
        return support::make_error("stand-in gave up");
    }
};

// Runs `action` on a thread of its own and tells whether it returned within a second.
bool returns_at_once(const std::function<void()>& action) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([action, done] {
        action();
        *done = true;
    }).detach();
    const auto give_up = std::chrono::steady_clock::now() + 1s;
    while (!*done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return *done;
}

struct Answer {
    bool answered = false;
    bool success = false;
    std::string text;
    std::thread::id thread{};
};

class RecordingCommands : public testing::Test {
protected:
    RecordingCommands() { managed.manage<RecordingState>(); }
    // Streams close on capture workers, which must be done before the fake layer goes.
    ~RecordingCommands() override {
        capture.hold_opens(false);
        capture.hold_closes(false);
        capture.settle();
    }

    // Hands the call to the commands; the answer may come later, from the event loop.
    std::shared_ptr<Answer> send(const std::string& command, const nlohmann::json& arguments,
                                 bool* handled = nullptr) {
        auto answer = std::make_shared<Answer>();
        shell::Invocation invocation{command,
                                     arguments,
                                     window,
                                     managed,
                                     event_loop,
                                     shell::Responder([answer](bool success, std::string text) {
                                         answer->answered = true;
                                         answer->success = success;
                                         answer->text = std::move(text);
                                         answer->thread = std::this_thread::get_id();
                                     })};
        const bool was_handled = dispatch_command(invocation, services);
        if (handled) *handled = was_handled;
        return answer;
    }

    // The call's answer, running the event loop until it comes.
    Answer call(const std::string& command, const nlohmann::json& arguments,
                bool* handled = nullptr) {
        bool was_handled = false;
        auto answer = send(command, arguments, &was_handled);
        if (was_handled) event_loop.run_until([&answer] { return answer->answered; });
        if (handled) *handled = was_handled;
        return Answer{answer->answered, answer->success, answer->text};
    }

    Answer start() { return call("start_recording", {{"wsUrl", "ws://127.0.0.1:9/x"}}); }
    Answer stop(std::uint64_t seconds = 5) {
        return call("stop_recording", {{"durationSeconds", seconds}});
    }

    static Answer ok(std::string json) { return Answer{true, true, std::move(json)}; }
    static Answer rejected(std::string text) { return Answer{true, false, std::move(text)}; }

    EventLog log;
    shell::RecordedWindow window;
    // Outlives the state, whose recordings post their end notices to it.
    shell::QueuedEventLoop event_loop;
    shell::ManagedState managed;
    HeldCaptureLayer capture{[this](std::string event) { log.add(std::move(event)); }};
    StandInSession session{log};
    RecordingServices services{
        capture, [this](upload::UploadParams params) { return session.run(std::move(params)); }};
};

bool operator==(const Answer& a, const Answer& b) {
    return a.answered == b.answered && a.success == b.success && a.text == b.text;
}
void PrintTo(const Answer& answer, std::ostream* out) {
    *out << (answer.answered ? (answer.success ? "resolved " : "rejected ") : "unanswered ")
         << answer.text;
}

TEST_F(RecordingCommands, LeavesUnknownNamesToTheShellUnanswered) {
    for (const char* name : {"Resize_window", "start_recording ", "stop_recordinG", "stop_recordin",
                             "recording_Status", "", "open_url"}) {
        bool handled = true;
        const Answer answer = call(name, {{"width", 1}, {"height", 1}}, &handled);
        EXPECT_FALSE(handled) << name;
        EXPECT_FALSE(answer.answered) << name;
    }
    EXPECT_TRUE(window.sizes.empty());
    EXPECT_EQ(session.runs, 0);
}

TEST_F(RecordingCommands, ResizeWindowPassesAnyNumbersAsLogicalSize) {
    const std::pair<nlohmann::json, nlohmann::json> sizes[] = {
        {180, 290}, {180.5, 290.25}, {0, 0}, {-3, 1e300}};
    for (const auto& [width, height] : sizes) {
        EXPECT_EQ(call("resize_window", {{"width", width}, {"height", height}}), ok("null"));
        ASSERT_FALSE(window.sizes.empty());
        EXPECT_EQ(window.sizes.back().width, width.get<double>());
        EXPECT_EQ(window.sizes.back().height, height.get<double>());
    }
}

TEST_F(RecordingCommands, ResizeWindowRejectsUnreadableArgumentsAndShellFailures) {
    EXPECT_EQ(call("resize_window", {{"width", "180"}, {"height", 290}}),
              rejected("invalid args `width` for command `resize_window`: invalid type: string "
                       "\"180\", expected f64"));
    EXPECT_EQ(call("resize_window", {{"width", 180}}),
              rejected("invalid args `height` for command `resize_window`: command resize_window "
                       "missing required key height"));
    EXPECT_TRUE(window.sizes.empty());

    window.failure = "the window is gone";
    EXPECT_EQ(call("resize_window", {{"width", 1}, {"height", 2}}), rejected("the window is gone"));
}

TEST_F(RecordingCommands, StartAndStopStreamTheCapturedAudioAndAnswerTheOutcome) {
    ASSERT_EQ(start(), ok("null"));
    EXPECT_FALSE(capture.called_on_event_loop);
    EXPECT_EQ(capture.built_with.channel_count, 2);
    EXPECT_EQ(capture.built_with.sample_rate, 48000u);
    ASSERT_NE(capture.last_stream, nullptr);
    capture.last_stream->deliver_samples(std::vector<float>(960, 0.5f));  // 10 ms of stereo
    capture.last_stream->deliver_samples(std::vector<float>(960, -0.5f));

    EXPECT_EQ(
        stop(7),
        ok(R"({"recording_saved":true,"recording_id":42,"error":null,"kept_locally":false})"));
    // The channel closes before the stop goes out; the stream closes on its worker.
    ASSERT_TRUE(log.wait_for("stream closed"));
    auto events = log.events();
    std::erase(events, std::string("stream closed"));
    const std::vector<std::string> expected_events{"stream started", "stop received 7",
                                                   "audio closed at stop"};
    EXPECT_EQ(events, expected_events);
    ASSERT_EQ(session.chunks.size(), 2u);
    EXPECT_EQ(session.chunks[0].size(), 320u);
    EXPECT_EQ(session.chunks[0][0], 0xFF);
    EXPECT_EQ(session.chunks[0][1], 0x3F);
    EXPECT_EQ(session.chunks[1][1], 0xC0);
    EXPECT_EQ(session.ws_url, "ws://127.0.0.1:9/x");
    EXPECT_FALSE(capture.called_on_event_loop);

    EXPECT_EQ(stop(), rejected("没有进行中的录音"));
}

TEST_F(RecordingCommands, ChoosesTheSixteenBitCallbackForI16Devices) {
    capture.config = InputConfig{1, 44100, SampleFormat::I16};
    ASSERT_EQ(start(), ok("null"));
    EXPECT_TRUE(capture.last_stream->takes_i16());
    EXPECT_EQ(stop().success, true);
}

struct StartFailure {
    const char* name;
    std::function<void(HeldCaptureLayer&)> arrange;
    const char* rejection;
};

void PrintTo(const StartFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class StartRecordingRefusal : public RecordingCommands,
                              public testing::WithParamInterface<StartFailure> {};

// Each refusal leaves the state empty and no session behind: the next successful recording
// is the only one the session body ever sees.
TEST_P(StartRecordingRefusal, AnswersTheTextAndLeavesNothingBehind) {
    HeldCaptureLayer& layer = capture;
    GetParam().arrange(layer);
    EXPECT_EQ(start(), rejected(GetParam().rejection));
    EXPECT_EQ(stop(), rejected("没有进行中的录音"));

    layer.device = InputDevice{0, "fake microphone"};
    layer.config = InputConfig{1, 16000, SampleFormat::F32};
    layer.build_error.reset();
    layer.start_error.reset();
    ASSERT_EQ(start(), ok("null"));
    ASSERT_TRUE(stop().success);
    EXPECT_EQ(session.runs, 1);
    EXPECT_FALSE(capture.called_on_event_loop);
}

StartFailure unsupported(SampleFormat format, const char* rejection) {
    return StartFailure{sample_format_name(format).data(),
                        [format](HeldCaptureLayer& layer) {
                            layer.config = InputConfig{2, 48000, format};
                        },
                        rejection};
}

INSTANTIATE_TEST_SUITE_P(
    InOrderOfChecks, StartRecordingRefusal,
    testing::Values(
        StartFailure{"no_device",
                     [](HeldCaptureLayer& layer) {
                         layer.device.reset();
                         layer.config = support::make_error("not reached");
                     },
                     "没有检测到麦克风设备"},
        StartFailure{"no_configuration",
                     [](HeldCaptureLayer& layer) {
                         layer.config = support::make_error(
                             "The requested stream type is not supported by the device.");
                         layer.build_error = "not reached";
                     },
                     "获取麦克风配置失败: The requested stream type is not supported by the "
                     "device."},
        unsupported(SampleFormat::I8, "不支持的采样格式: I8"),
        unsupported(SampleFormat::I32, "不支持的采样格式: I32"),
        unsupported(SampleFormat::I64, "不支持的采样格式: I64"),
        unsupported(SampleFormat::U8, "不支持的采样格式: U8"),
        unsupported(SampleFormat::U16, "不支持的采样格式: U16"),
        unsupported(SampleFormat::U32, "不支持的采样格式: U32"),
        unsupported(SampleFormat::U64, "不支持的采样格式: U64"),
        unsupported(SampleFormat::F64, "不支持的采样格式: F64"),
        StartFailure{"stream_not_built",
                     [](HeldCaptureLayer& layer) {
                         layer.build_error =
                             "The requested device is no longer available. For example, it has "
                             "been unplugged.";
                         layer.start_error = "not reached";
                     },
                     "打开麦克风失败: The requested device is no longer available. For example, "
                     "it has been unplugged."},
        StartFailure{"stream_not_started",
                     [](HeldCaptureLayer& layer) {
                         layer.start_error = "A backend-specific error has occurred: busy";
                     },
                     "启动麦克风失败: A backend-specific error has occurred: busy"}),
    [](const testing::TestParamInfo<StartFailure>& param_info) {
        std::string name;
        for (char c : std::string(param_info.param.name)) {
            name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        }
        return name;
    });

TEST_F(RecordingCommands, AStreamThatCannotStartIsClosedBeforeTheAnswer) {
    capture.start_error = "A backend-specific error has occurred: busy";
    EXPECT_FALSE(start().success);
    EXPECT_EQ(log.events(), std::vector<std::string>{"stream closed"});
    EXPECT_EQ(session.runs, 0);
}

TEST_F(RecordingCommands, StartRejectsUnreadableArgumentsAndAMissingState) {
    EXPECT_EQ(call("start_recording", nlohmann::json::object()),
              rejected("invalid args `apiBase` for command `start_recording`: command "
                       "start_recording missing required key apiBase"));
    EXPECT_EQ(call("start_recording", {{"apiBase", "https://clinic.test/api/v1"}}),
              rejected("invalid args `employeeId` for command `start_recording`: command "
                       "start_recording missing required key employeeId"));
    EXPECT_EQ(call("start_recording",
                   {{"apiBase", "https://clinic.test/api/v1"}, {"employeeId", 7}, {"wsUrl", 5}}),
              rejected("invalid args `wsUrl` for command `start_recording`: invalid type: "
                       "integer `5`, expected a string"));
    shell::ManagedState empty;
    auto answer = std::make_shared<Answer>();
    shell::Invocation invocation{"start_recording",
                                 nlohmann::json{{"wsUrl", "ws://127.0.0.1/"}},
                                 window,
                                 empty,
                                 event_loop,
                                 shell::Responder([answer](bool success, std::string text) {
                                     *answer = Answer{true, success, std::move(text)};
                                 })};
    EXPECT_TRUE(dispatch_command(invocation, services));
    EXPECT_EQ(*answer, rejected(shell::state_not_managed_text("state", "start_recording")));
    EXPECT_TRUE(log.events().empty());
}

TEST_F(RecordingCommands, ASecondStartLeavesTheFirstRecordingRunning) {
    ASSERT_EQ(start(), ok("null"));
    EXPECT_EQ(start(), rejected("已有录音在进行"));
    EXPECT_EQ(log.events(), std::vector<std::string>{"stream started"});
    EXPECT_EQ(
        stop(3),
        ok(R"({"recording_saved":true,"recording_id":42,"error":null,"kept_locally":false})"));
    EXPECT_EQ(session.runs, 1);
}

TEST_F(RecordingCommands, UnreadableStopArgumentsLeaveTheRecordingRunning) {
    ASSERT_EQ(start(), ok("null"));
    const std::pair<nlohmann::json, const char*> cases[] = {
        {{{"durationSeconds", -1}},
         "invalid args `durationSeconds` for command `stop_recording`: invalid value: integer "
         "`-1`, expected u64"},
        {{{"durationSeconds", 2.5}},
         "invalid args `durationSeconds` for command `stop_recording`: invalid type: floating "
         "point `2.5`, expected u64"},
        {{{"durationSeconds", "5"}},
         "invalid args `durationSeconds` for command `stop_recording`: invalid type: string "
         "\"5\", expected u64"},
        {nlohmann::json::object(),
         "invalid args `durationSeconds` for command `stop_recording`: command stop_recording "
         "missing required key durationSeconds"},
    };
    for (const auto& [arguments, rejection] : cases) {
        EXPECT_EQ(call("stop_recording", arguments), rejected(rejection));
    }
    EXPECT_EQ(log.events(), std::vector<std::string>{"stream started"});
    EXPECT_TRUE(stop(5).success);
    EXPECT_TRUE(log.wait_for("stop received 5"));
}

TEST_F(RecordingCommands, StopAnswersTheOutcomeAsCompactJson) {
    const std::pair<RecordingOutcome, const char*> cases[] = {
        {{true, 42, std::nullopt},
         R"({"recording_saved":true,"recording_id":42,"error":null,"kept_locally":false})"},
        {{true, 0, std::nullopt},
         R"({"recording_saved":true,"recording_id":0,"error":null,"kept_locally":false})"},
        {{false, std::nullopt, std::nullopt},
         R"({"recording_saved":false,"recording_id":null,"error":null,"kept_locally":false})"},
        {{false, std::nullopt, "say \"hi\"\nback\\slash\x01"},
         R"({"recording_saved":false,"recording_id":null,"error":"say \"hi\"\nback\\slash\u0001","kept_locally":false})"},
        {{true, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
         R"({"recording_saved":true,"recording_id":18446744073709551615,"error":null,"kept_locally":false})"},
        {{false, std::nullopt, "录音超时"},
         R"({"recording_saved":false,"recording_id":null,"error":"录音超时","kept_locally":false})"},
    };
    for (const auto& [outcome, json] : cases) {
        session.result = outcome;
        ASSERT_EQ(start(), ok("null"));
        EXPECT_EQ(stop(), ok(json));
    }
}

TEST_F(RecordingCommands, ASessionErrorTextBecomesTheRejection) {
    session.result = support::make_error("URL error: Unable to connect to ws://127.0.0.1:9/x");
    ASSERT_EQ(start(), ok("null"));
    EXPECT_EQ(stop(), rejected("URL error: Unable to connect to ws://127.0.0.1:9/x"));
    EXPECT_EQ(stop(), rejected("没有进行中的录音"));
}

TEST_F(RecordingCommands, StopIsAnsweredFromTheEventLoopOnceTheSessionHasEnded) {
    session.ending = SessionEnding::OnStopOnceReleased;
    ASSERT_EQ(start(), ok("null"));
    const auto stopped = send("stop_recording", {{"durationSeconds", 7}});
    // The call has returned while the session still waits for its confirmation.
    EXPECT_FALSE(stopped->answered);
    // The stand-in logs both lines one after the other on its own thread.
    ASSERT_TRUE(log.wait_for("audio closed at stop"));
    ASSERT_TRUE(log.wait_for("stream closed"));
    auto stop_events = log.events();
    std::erase(stop_events, std::string("stream closed"));
    EXPECT_EQ(stop_events, (std::vector<std::string>{"stream started", "stop received 7",
                                                     "audio closed at stop"}));

    // Meanwhile the recording is still in progress; a further stop (a page loaded since)
    // does not reach the session again but waits for the same outcome.
    EXPECT_EQ(start(), rejected("已有录音在进行"));
    const auto joined = send("stop_recording", {{"durationSeconds", 0}});
    EXPECT_EQ(event_loop.run_pending(), 0);
    EXPECT_FALSE(stopped->answered);
    EXPECT_FALSE(joined->answered);

    session.release();
    ASSERT_TRUE(event_loop.run_until(
        [&stopped, &joined] { return stopped->answered && joined->answered; }));
    const Answer saved =
        ok(R"({"recording_saved":true,"recording_id":42,"error":null,"kept_locally":false})");
    EXPECT_EQ(*stopped, saved);
    EXPECT_EQ(*joined, saved);
    EXPECT_EQ(stopped->thread, std::this_thread::get_id());
    EXPECT_TRUE(window.page_events.empty());
    const auto events = log.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("stop received 0")), 0);
    EXPECT_EQ(stop(), rejected("没有进行中的录音"));

    // Once answered, the next recording starts as usual.
    session.ending = SessionEnding::OnStop;
    ASSERT_EQ(start(), ok("null"));
    EXPECT_TRUE(stop().success);
    EXPECT_EQ(session.runs, 2);
}

TEST_F(RecordingCommands, APendingStopAnswersTheSessionsErrorTextToEveryWaiter) {
    session.ending = SessionEnding::OnStopOnceReleased;
    session.result = support::make_error("IO error: Connection reset by peer (os error 104)");
    ASSERT_EQ(start(), ok("null"));
    const auto stopped = send("stop_recording", {{"durationSeconds", 1}});
    ASSERT_TRUE(log.wait_for("stop received 1"));
    const auto joined = send("stop_recording", {{"durationSeconds", 1}});
    session.release();
    ASSERT_TRUE(event_loop.run_until(
        [&stopped, &joined] { return stopped->answered && joined->answered; }));
    EXPECT_EQ(*stopped, rejected("IO error: Connection reset by peer (os error 104)"));
    EXPECT_EQ(*joined, rejected("IO error: Connection reset by peer (os error 104)"));
}

const char* const saved_status =
    R"({"outcome":{"error":null,"kept_locally":false,"recording_id":42,"recording_saved":true},"state":"stopped"})";

// A page loaded while the native side holds a recording learns what to take over.
TEST_F(RecordingCommands, RecordingStatusTellsWhatIsHeldAndForHowLong) {
    recording::MonotonicNanoseconds now = std::chrono::nanoseconds(1000s).count();
    services.clock = [&now] { return now; };
    EXPECT_EQ(call("recording_status", nlohmann::json::object()), ok(R"({"state":"idle"})"));

    session.ending = SessionEnding::OnStopOnceReleased;
    ASSERT_EQ(start(), ok("null"));
    now += std::chrono::nanoseconds(12999ms).count();
    EXPECT_EQ(call("recording_status", {}), ok(R"({"elapsed_seconds":12,"state":"recording"})"));

    const auto stopped = send("stop_recording", {{"durationSeconds", 13}});
    EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"stopping"})"));
    session.release();
    ASSERT_TRUE(event_loop.run_until([&stopped] { return stopped->answered; }));
    // The outcome is held for a page loaded later, once; a new start takes it as well.
    EXPECT_EQ(call("recording_status", {}), ok(saved_status));
    EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"idle"})"));

    // A recording that reached its time limit, its notice gone to a page that no longer exists.
    session.ending = SessionEnding::AtOnce;
    session.result = RecordingOutcome{false, std::nullopt, "录音超时"};
    ASSERT_EQ(start(), ok("null"));
    now += std::chrono::nanoseconds(5s).count();
    ASSERT_TRUE(event_loop.run_until([this] { return !window.page_events.empty(); }));
    EXPECT_EQ(call("recording_status", {}),
              ok(R"({"elapsed_seconds":5,"ended":true,"state":"recording"})"));
    EXPECT_TRUE(stop().success);
    ASSERT_EQ(start(), ok("null"));
    EXPECT_EQ(call("recording_status", {}), ok(R"({"elapsed_seconds":0,"state":"recording"})"));
    EXPECT_TRUE(stop().success);
}

enum class PageKilled { BeforeTheConfirmation, WhileItsNoticeWaits, AfterTheAnswer };

// The page that stopped dies while its stop waits for the confirmation; the outcome is
// answered to nobody. The page loaded next learns it from the status, whenever it asks.
TEST_F(RecordingCommands, AStopsOutcomeWaitsForThePageLoadedAfterTheOneThatDied) {
    session.ending = SessionEnding::OnStopOnceReleased;
    struct Case {
        PageKilled killed;
        SessionResult result;
        const char* status;
    };
    const Case cases[] = {
        {PageKilled::BeforeTheConfirmation, RecordingOutcome{true, 42, std::nullopt}, saved_status},
        {PageKilled::WhileItsNoticeWaits, RecordingOutcome{true, 42, std::nullopt}, saved_status},
        {PageKilled::AfterTheAnswer, RecordingOutcome{true, 42, std::nullopt}, saved_status},
        {PageKilled::AfterTheAnswer, RecordingOutcome{false, std::nullopt, "录音超时"},
         R"({"outcome":{"error":"录音超时","kept_locally":false,"recording_id":null,"recording_saved":false},)"
         R"("state":"stopped"})"},
        {PageKilled::BeforeTheConfirmation, support::make_error("IO error: Broken pipe"),
         R"({"error":"IO error: Broken pipe","state":"stopped"})"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(static_cast<int>(test_case.killed));
        session.result = test_case.result;
        {
            std::lock_guard lock(session.release_mutex);
            session.released = false;
        }
        ASSERT_EQ(start(), ok("null"));
        // Its answer goes to a page that is gone.
        const auto dead_page_stop = send("stop_recording", {{"durationSeconds", 9}});
        ASSERT_TRUE(log.wait_for("stop received 9"));
        switch (test_case.killed) {
            case PageKilled::BeforeTheConfirmation:
                EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"stopping"})"));
                session.release();
                ASSERT_TRUE(event_loop.run_until([&] { return dead_page_stop->answered; }));
                break;
            case PageKilled::WhileItsNoticeWaits:
                session.release();
                ASSERT_TRUE(event_loop.wait_until_posted());
                EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"stopping"})"));
                ASSERT_TRUE(event_loop.run_until([&] { return dead_page_stop->answered; }));
                break;
            case PageKilled::AfterTheAnswer:
                session.release();
                ASSERT_TRUE(event_loop.run_until([&] { return dead_page_stop->answered; }));
                break;
        }
        EXPECT_EQ(call("recording_status", {}), ok(test_case.status));
        // Handed out once: a page loaded after that one has nothing to show.
        EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"idle"})"));
        log.clear();
    }
}

// A page may die right after its own stop was answered, before it showed the outcome, and
// nothing tells: the outcome is held all the same, until a status or the next start takes it.
TEST_F(RecordingCommands, AnOutcomeAnsweredToItsPageIsHeldUntilTheNextStart) {
    ASSERT_EQ(start(), ok("null"));
    ASSERT_EQ(
        stop(),
        ok(R"({"recording_saved":true,"recording_id":42,"error":null,"kept_locally":false})"));
    // A start is pressed on a page that lives, even when it is refused.
    capture.device.reset();
    EXPECT_EQ(start(), rejected("没有检测到麦克风设备"));
    EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"idle"})"));
}

// A page loaded while a start still opens the microphone sees it under way, and takes the
// recording over once it runs; the start's own answer goes to the page that made it.
TEST_F(RecordingCommands, RecordingStatusTellsOfAStartWhoseMicrophoneStillOpens) {
    recording::MonotonicNanoseconds now = std::chrono::nanoseconds(1000s).count();
    services.clock = [&now] { return now; };
    capture.hold_opens(true);
    const auto first_page_start = send("start_recording", {{"wsUrl", "ws://127.0.0.1:9/x"}});
    now += std::chrono::nanoseconds(2s).count();
    EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"starting"})"));
    EXPECT_EQ(start(), rejected("已有录音在进行"));

    capture.hold_opens(false);
    ASSERT_TRUE(event_loop.run_until([&] { return first_page_start->answered; }));
    EXPECT_EQ(*first_page_start, ok("null"));
    // Counted from when capture started, not from the press.
    now += std::chrono::nanoseconds(3s).count();
    EXPECT_EQ(call("recording_status", {}), ok(R"({"elapsed_seconds":3,"state":"recording"})"));
    EXPECT_EQ(
        stop(3),
        ok(R"({"recording_saved":true,"recording_id":42,"error":null,"kept_locally":false})"));

    // A start whose microphone never answers is refused after its limit: nothing is held.
    capture.hold_opens(true);
    const auto refused = send("start_recording", {{"wsUrl", "ws://127.0.0.1:9/x"}});
    EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"starting"})"));
    for (int tick = 0; tick < 10 && !refused->answered; ++tick) {
        now += std::chrono::nanoseconds(500ms).count();
        event_loop.tick_timers();
    }
    ASSERT_TRUE(refused->answered);
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"idle"})"));
    EXPECT_EQ(session.runs, 1);
}

// The notice of a microphone not heard may have gone to a page that died since.
TEST_F(RecordingCommands, RecordingStatusTellsOfAMicrophoneNotHeard) {
    recording::MonotonicNanoseconds now = std::chrono::nanoseconds(1000s).count();
    services.clock = [&now] { return now; };
    session.ending = SessionEnding::OnStopOnceReleased;
    ASSERT_EQ(start(), ok("null"));
    // No buffer for over three seconds: the microphone counts as not heard.
    for (int tick = 0; tick < 8; ++tick) {
        now += std::chrono::nanoseconds(500ms).count();
        event_loop.tick_timers();
    }
    ASSERT_EQ(window.page_events, std::vector<std::string>{"tessam-recorder:microphone-silent"});
    EXPECT_EQ(call("recording_status", {}),
              ok(R"({"elapsed_seconds":4,"microphone_silent":true,"state":"recording"})"));
    const auto stopped = send("stop_recording", {{"durationSeconds", 4}});
    session.release();
    ASSERT_TRUE(event_loop.run_until([&stopped] { return stopped->answered; }));
}

// The session's network notices reach the page as they come, and a page loaded later, while
// recording or stopping, learns of the last one.
TEST_F(RecordingCommands, NetworkNoticesReachThePageAndTheStatus) {
    using recording::NetworkState;
    services.clock = [] { return recording::MonotonicNanoseconds{0}; };
    session.ending = SessionEnding::OnStopOnceReleased;
    const std::string stalled = "tessam-recorder:network-stalled";
    const std::string restored = "tessam-recorder:network-restored";
    struct Case {
        std::vector<NetworkState> reports;
        std::vector<std::string> events;
        std::string recording_status;
        std::string stopping_status;
    };
    const std::vector<Case> cases = {
        {{NetworkState::Stalled},
         {stalled},
         R"({"elapsed_seconds":0,"network_stalled":true,"state":"recording"})",
         R"({"network_stalled":true,"state":"stopping"})"},
        {{NetworkState::Stalled, NetworkState::Answering},
         {stalled, restored},
         R"({"elapsed_seconds":0,"state":"recording"})",
         R"({"state":"stopping"})"},
    };
    for (const Case& test_case : cases) {
        window.page_events.clear();
        session.network_reports = test_case.reports;
        ASSERT_EQ(start(), ok("null"));
        ASSERT_TRUE(event_loop.run_until(
            [&] { return window.page_events.size() == test_case.events.size(); }));
        EXPECT_EQ(window.page_events, test_case.events);
        EXPECT_EQ(call("recording_status", {}), ok(test_case.recording_status));
        const auto stopped = send("stop_recording", {{"durationSeconds", 1}});
        EXPECT_EQ(call("recording_status", {}), ok(test_case.stopping_status));
        session.release();
        ASSERT_TRUE(event_loop.run_until([&stopped] { return stopped->answered; }));
        std::lock_guard lock(session.release_mutex);
        session.released = false;
    }
}

// A live upload that gives up leaves the recording going into its journal; only the time
// limit ends capture, and the page stops the recording to collect the outcome.
TEST_F(RecordingCommands, ASessionThatEndsByItselfEndsCaptureOnlyAtTheTimeLimit) {
    struct Case {
        const char* error;
        std::string event;
        bool capture_ends;
        const char* status;
    };
    const Case cases[] = {
        {"Connection closed normally", "tessam-recorder:upload-lost", false,
         R"({"elapsed_seconds":0,"state":"recording","upload_failure":"Connection closed normally"})"},
        {"录音超时", "tessam-recorder:recording-ended", true,
         R"({"elapsed_seconds":0,"ended":true,"state":"recording"})"},
    };
    services.clock = [] { return recording::MonotonicNanoseconds{0}; };
    session.ending = SessionEnding::AtOnce;
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.error);
        // The last case's stream closes on its worker after its stop.
        capture.settle();
        log.clear();
        window.page_events.clear();
        session.result = RecordingOutcome{false, std::nullopt, test_case.error};
        ASSERT_EQ(start(), ok("null"));
        // Told from the event loop only, so always after the start's answer.
        EXPECT_TRUE(window.page_events.empty());
        ASSERT_TRUE(event_loop.run_until([this] { return !window.page_events.empty(); }));
        EXPECT_EQ(window.page_events, std::vector<std::string>{test_case.event});
        if (test_case.capture_ends) {
            ASSERT_TRUE(log.wait_for("stream closed"));
        }
        const std::vector<std::string> capture_events =
            test_case.capture_ends ? std::vector<std::string>{"stream started", "stream closed"}
                                   : std::vector<std::string>{"stream started"};
        EXPECT_EQ(log.events(), capture_events);
        EXPECT_EQ(call("recording_status", {}), ok(test_case.status));

        // The page's stop collects the outcome; nothing else is told.
        EXPECT_EQ(stop(),
                  ok(std::string(R"({"recording_saved":false,"recording_id":null,"error":")") +
                     test_case.error + R"(","kept_locally":false})"));
        event_loop.run_pending();
        EXPECT_EQ(window.page_events.size(), 1u);
        EXPECT_EQ(stop(), rejected("没有进行中的录音"));
        (void)call("recording_status", {});
    }
}

TEST_F(RecordingCommands, AStopBeforeTheEndNoticeIsTheOnlyFinish) {
    session.ending = SessionEnding::AtOnce;
    session.result = RecordingOutcome{false, std::nullopt, "录音超时"};
    ASSERT_EQ(start(), ok("null"));
    // The session may or may not have ended when the stop comes; the notice has not run.
    const auto stopped = send("stop_recording", {{"durationSeconds", 3}});
    ASSERT_TRUE(event_loop.run_until([&stopped] { return stopped->answered; }));
    EXPECT_EQ(
        *stopped,
        ok(R"({"recording_saved":false,"recording_id":null,"error":"录音超时","kept_locally":false})"));
    event_loop.run_pending();
    EXPECT_TRUE(window.page_events.empty());
}

TEST_F(RecordingCommands, ASessionThatEndsWithoutAResultAnswersTheThreadFailure) {
    session.ending = SessionEnding::Throws;
    ASSERT_EQ(start(), ok("null"));
    EXPECT_EQ(stop(), rejected("录音线程异常"));
}

// A recording dropped without stop_recording must not keep its session streaming.
TEST(RecordingHandleRelease, ClosesTheStreamAndCancelsTheSession) {
    EventLog log;
    HeldCaptureLayer capture{[&log](std::string event) { log.add(std::move(event)); }};
    StandInSession session{log};
    RecordingServices services{capture, [&session](upload::UploadParams params) {
                                   return session.run(std::move(params));
                               }};
    shell::RecordedWindow window;
    shell::QueuedEventLoop event_loop;
    auto managed = std::make_unique<shell::ManagedState>();
    managed->manage<RecordingState>();
    bool answered = false;
    shell::Invocation invocation{
        "start_recording",
        nlohmann::json{{"wsUrl", "ws://127.0.0.1/"}},
        window,
        *managed,
        event_loop,
        shell::Responder([&answered](bool, std::string) { answered = true; })};
    ASSERT_TRUE(dispatch_command(invocation, services));
    ASSERT_TRUE(event_loop.run_until([&answered] { return answered; }));

    // An exit releases the state without a stop; a hung close must not hold it up.
    capture.hold_closes(true);
    EXPECT_TRUE(returns_at_once([&managed] { managed.reset(); }));
    EXPECT_TRUE(log.wait_for("session cancelled"));
    capture.hold_closes(false);
    EXPECT_TRUE(log.wait_for("stream closed"));
    const auto events = log.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("stop received 5")), 0);
    capture.settle();
    // The journal thread, let go, still tells the event loop that it is done; the loop (an
    // exiting application's) runs nothing more, but must outlive the telling.
    EXPECT_TRUE(event_loop.wait_until_posted());
}

// A sound server that hangs: the stream's close does not return until the test lets it.
TEST_F(RecordingCommands, AStopDuringAHungCloseAnswersWithTheAudioItHas) {
    ASSERT_EQ(start(), ok("null"));
    capture.last_stream->deliver_samples(std::vector<float>(960, 0.5f));
    capture.last_stream->deliver_samples(std::vector<float>(960, 0.5f));
    capture.hold_closes(true);

    EXPECT_EQ(
        stop(7),
        ok(R"({"recording_saved":true,"recording_id":42,"error":null,"kept_locally":false})"));
    EXPECT_EQ(session.chunks.size(), 2u);
    auto events = log.events();
    EXPECT_EQ(events, (std::vector<std::string>{"stream started", "stop received 7",
                                                "audio closed at stop"}));
    // The next recording opens on a worker of its own, not behind the hung close.
    ASSERT_EQ(start(), ok("null"));
    EXPECT_EQ(
        stop(3),
        ok(R"({"recording_saved":true,"recording_id":42,"error":null,"kept_locally":false})"));
    events = log.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "stream closed"), 0);
}

// The save dialog as a user who picks `chosen` (or cancels), answering from the event loop.
class ChoosingSaveDialog final : public shell::SaveDialog {
public:
    explicit ChoosingSaveDialog(shell::EventLoop& event_loop) : m_event_loop(event_loop) {}
    void ask(shell::Window&, const shell::SaveRequest& request,
             shell::SaveAnswer on_answer) override {
        asked = request;
        m_event_loop.post([on_answer, chosen = chosen] { on_answer(chosen); });
    }
    std::optional<std::filesystem::path> chosen;
    std::optional<shell::SaveRequest> asked;

private:
    shell::EventLoop& m_event_loop;
};

// Stands in for a later upload's session: reads the journal it is given and ends as told.
struct StandInLaterUpload {
    std::mutex mutex;
    std::vector<LaterUpload> uploads;
    SessionResult result = RecordingOutcome{true, 43, std::nullopt};

    SessionResult run(LaterUpload later) {
        later.on_progress(42);
        const bool readable = journal::summarize(later.journal, *later.keys).ok();
        std::lock_guard lock(mutex);
        uploads.push_back(std::move(later));
        if (!readable) return support::make_error("journal unreadable");
        return result;
    }
};

const char* const api_base = "https://clinic.test/api/v1";

// Waits for something another thread does (the journal thread makes its file).
bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// Recordings journaled into a folder of the test's own, with a key known from the start.
class CaptureFirst : public RecordingCommands {
protected:
    CaptureFirst() {
        std::filesystem::remove_all(folder);
        auto master = journal::MasterKey::generate();
        key->provide(std::move(master.value()));
        services.kept =
            KeptServices{folder, key, [this](LaterUpload later) { return later_upload.run(later); },
                         save_dialog};
    }
    ~CaptureFirst() override { std::filesystem::remove_all(folder); }

    Answer start_unattached(std::int64_t employee_id = 7) {
        return call("start_recording", {{"apiBase", api_base}, {"employeeId", employee_id}});
    }

    // The journals in the folder, by name.
    std::vector<std::string> journals() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(folder)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The kept recordings as the page lists them, once the listing has caught up.
    nlohmann::json kept_list(std::size_t expected) {
        nlohmann::json list;
        event_loop.run_until([&] {
            event_loop.tick_timers();
            list = nlohmann::json::parse(call("kept_recordings", {}).text);
            return list.size() == expected;
        });
        return list;
    }

    // Delivers `buffers` buffers of 10 ms, each of one sample value, and waits for the journal.
    void deliver(int buffers) {
        for (int buffer = 0; buffer < buffers; ++buffer) {
            capture.last_stream->deliver_samples(std::vector<float>(960, 0.25f));
        }
    }

    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("capture-first-" + std::to_string(::getpid()));
    std::shared_ptr<kept::KeySlot> key = std::make_shared<kept::KeySlot>();
    std::shared_ptr<ChoosingSaveDialog> save_dialog =
        std::make_shared<ChoosingSaveDialog>(event_loop);
    StandInLaterUpload later_upload;
};

const std::string kept_answer =
    R"({"recording_saved":false,"recording_id":null,"error":null,"kept_locally":true})";
const std::string saved_answer =
    R"({"recording_saved":true,"recording_id":42,"error":null,"kept_locally":false})";

// The microphone records from the press; the live upload, attached once the page has its
// session, gets the audio from the first chunk; the confirmation deletes the journal.
TEST_F(CaptureFirst, RecordsFromThePressAndStreamsFromTheFirstChunkOnceAttached) {
    ASSERT_EQ(start_unattached(), ok("null"));
    deliver(3);
    EXPECT_EQ(session.runs, 0);
    EXPECT_TRUE(eventually([this] { return journals().size() == 1u; }));
    EXPECT_EQ(call("attach_upload", {{"wsUrl", "ws://127.0.0.1:9/late"}}), ok("null"));
    EXPECT_EQ(call("attach_upload", {{"wsUrl", "ws://127.0.0.1:9/again"}}), rejected("上传已开始"));
    deliver(2);
    EXPECT_EQ(stop(5), ok(saved_answer));
    EXPECT_EQ(session.ws_url, "ws://127.0.0.1:9/late");
    EXPECT_EQ(session.chunks.size(), 5u);
    EXPECT_TRUE(journals().empty());
    EXPECT_EQ(call("attach_upload", {{"wsUrl", "ws://x/"}}), rejected("没有进行中的录音"));
}

// Every way a recording can end without the service's confirmation keeps its journal, with
// an End record that says how the live upload ended.
TEST_F(CaptureFirst, AStopWithoutConfirmationKeepsTheRecording) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> attach;
        SessionResult result;
        std::string answer;
        std::string live_upload;
    };
    const Case cases[] = {
        {"never attached", std::nullopt, RecordingOutcome{}, kept_answer, "未连接上传"},
        {"session not created", nlohmann::json{{"failure", "HTTP error: 401 Unauthorized"}},
         RecordingOutcome{},
         R"({"recording_saved":false,"recording_id":null,"error":"HTTP error: 401 Unauthorized","kept_locally":true})",
         "HTTP error: 401 Unauthorized"},
        {"no confirmation", nlohmann::json{{"wsUrl", "ws://127.0.0.1:9/x"}},
         RecordingOutcome{false, std::nullopt, "等待结束确认超时"},
         R"({"recording_saved":false,"recording_id":null,"error":"等待结束确认超时","kept_locally":true})",
         "等待结束确认超时"},
        {"saved without an id", nlohmann::json{{"wsUrl", "ws://127.0.0.1:9/x"}},
         RecordingOutcome{true, std::nullopt, std::nullopt},
         R"({"recording_saved":true,"recording_id":null,"error":null,"kept_locally":true})",
         "服务未确认保存"},
        {"connect failed", nlohmann::json{{"wsUrl", "ws://127.0.0.1:9/x"}},
         support::make_error("URL error: Unable to connect to ws://127.0.0.1:9/x"),
         R"({"recording_saved":false,"recording_id":null,"error":"URL error: Unable to connect to ws://127.0.0.1:9/x","kept_locally":true})",
         "URL error: Unable to connect to ws://127.0.0.1:9/x"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::filesystem::remove_all(folder);
        session.result = test_case.result;
        const int runs = session.runs;
        ASSERT_EQ(start_unattached(), ok("null"));
        if (test_case.attach) {
            ASSERT_EQ(call("attach_upload", *test_case.attach), ok("null"));
        }
        deliver(4);
        EXPECT_EQ(stop(6), ok(test_case.answer));
        EXPECT_EQ(session.runs, runs + (test_case.attach && test_case.attach->contains("wsUrl")));

        const auto names = journals();
        ASSERT_EQ(names.size(), 1u);
        auto summary = journal::summarize(folder / names[0], *key->look().key);
        ASSERT_TRUE(summary) << summary.error_text();
        EXPECT_EQ(summary.value().audio_bytes, 4u * 320u);
        EXPECT_EQ(summary.value().end, (journal::EndInfo{6, test_case.live_upload}));
        EXPECT_EQ(summary.value().start.api_base, api_base);
        EXPECT_EQ(summary.value().start.employee_id, 7);
        (void)call("recording_status", {});
    }
}

// The page creates the session while the microphone still opens: its address waits for the
// recording. A page that could not create it makes the live upload give up, not the recording.
TEST_F(CaptureFirst, AnAddressOrAFailureHandedOverWhileTheMicrophoneOpensIsKept) {
    capture.hold_opens(true);
    const auto started = send("start_recording", {{"apiBase", api_base}, {"employeeId", 7}});
    EXPECT_EQ(call("attach_upload", {{"wsUrl", "ws://127.0.0.1:9/early"}}), ok("null"));
    capture.hold_opens(false);
    ASSERT_TRUE(event_loop.run_until([&] { return started->answered; }));
    EXPECT_EQ(stop(1), ok(saved_answer));
    EXPECT_EQ(session.ws_url, "ws://127.0.0.1:9/early");

    ASSERT_EQ(start_unattached(), ok("null"));
    window.page_events.clear();
    EXPECT_EQ(call("attach_upload", {{"failure", "网络错误"}}), ok("null"));
    EXPECT_EQ(window.page_events, std::vector<std::string>{"tessam-recorder:upload-lost"});
    services.clock = [] { return recording::MonotonicNanoseconds{0}; };
    EXPECT_EQ(call("recording_status", {}).text.find(R"("upload_failure":"网络错误")") !=
                  std::string::npos,
              true);
    EXPECT_TRUE(stop(1).success);
}

// A folder where no journal can be made: the recording and its live upload go on, the page is
// told, and a status says why.
TEST_F(CaptureFirst, AJournalThatCannotBeWrittenLeavesTheRecordingAndItsUploadGoing) {
    services.kept.folder = "/dev/null/recordings";
    ASSERT_EQ(call("start_recording",
                   {{"apiBase", api_base}, {"employeeId", 7}, {"wsUrl", "ws://127.0.0.1:9/x"}}),
              ok("null"));
    deliver(3);
    ASSERT_TRUE(event_loop.run_until([this] { return !window.page_events.empty(); }));
    EXPECT_EQ(window.page_events, std::vector<std::string>{"tessam-recorder:journal-failed"});
    const std::string status = call("recording_status", {}).text;
    EXPECT_NE(status.find(R"("journal_failure":)"), std::string::npos) << status;
    // Not kept, so the stop says what the service said.
    EXPECT_EQ(stop(1), ok(saved_answer));
    EXPECT_EQ(session.chunks.size(), 3u);
}

// Kept recordings are listed for their own account only, uploaded later into the page's new
// session, deleted on the service's confirmation and kept with the reason of a refusal.
TEST_F(CaptureFirst, KeptRecordingsAreListedUploadedAndDeletedForTheirAccountOnly) {
    ASSERT_EQ(start_unattached(7), ok("null"));
    deliver(10);
    ASSERT_EQ(stop(1), ok(kept_answer));
    ASSERT_EQ(start_unattached(8), ok("null"));
    ASSERT_EQ(stop(0), ok(kept_answer));
    ASSERT_EQ(journals().size(), 2u);

    EXPECT_EQ(call("kept_recordings", {}), ok("[]"));  // nobody logged in
    ASSERT_EQ(call("set_upload_account", {{"apiBase", api_base}, {"employeeId", 7}}), ok("null"));
    nlohmann::json list = kept_list(1);
    ASSERT_EQ(list.size(), 1u);
    const std::string id = list[0]["id"];
    EXPECT_TRUE(journal::is_valid_journal_id(id));
    EXPECT_EQ(list[0]["duration_seconds"], 1);
    EXPECT_EQ(list[0]["state"], "waiting");
    EXPECT_EQ(list[0]["due"], true);
    const std::string request_id = list[0]["client_request_id"];
    EXPECT_EQ(request_id.size(), 36u);

    // A refusal keeps it, with its reason, and the same request id for the next attempt.
    later_upload.result = RecordingOutcome{false, std::nullopt, "encounter closed"};
    EXPECT_EQ(call("upload_kept_recording", {{"id", id}, {"wsUrl", "ws://127.0.0.1:9/k"}}),
              ok("null"));
    ASSERT_TRUE(event_loop.run_until([&] {
        event_loop.tick_timers();
        list = nlohmann::json::parse(call("kept_recordings", {}).text);
        return list.size() == 1 && list[0]["state"] == "failed";
    }));
    EXPECT_EQ(list[0]["reason"], "encounter closed");
    EXPECT_EQ(list[0]["client_request_id"], request_id);
    EXPECT_EQ(list[0]["due"], false);
    EXPECT_EQ(journals().size(), 2u);

    // "立即上传" goes at once; the confirmation deletes the journal.
    later_upload.result = RecordingOutcome{true, 43, std::nullopt};
    EXPECT_EQ(call("upload_kept_recording", {{"id", id}, {"wsUrl", "ws://127.0.0.1:9/k2"}}),
              ok("null"));
    list = kept_list(0);
    EXPECT_TRUE(list.empty());
    ASSERT_TRUE(eventually([this] { return journals().size() == 1u; }));
    ASSERT_EQ(later_upload.uploads.size(), 2u);
    EXPECT_EQ(later_upload.uploads[1].ws_url, "ws://127.0.0.1:9/k2");
    EXPECT_TRUE(std::find(window.page_events.begin(), window.page_events.end(),
                          "tessam-recorder:kept-recordings-changed") != window.page_events.end());

    // The other employee's recording is left alone until that employee logs in.
    ASSERT_EQ(call("set_upload_account", {{"apiBase", nullptr}, {"employeeId", nullptr}}),
              ok("null"));
    EXPECT_EQ(call("kept_recordings", {}), ok("[]"));
    ASSERT_EQ(call("set_upload_account", {{"apiBase", api_base}, {"employeeId", 8}}), ok("null"));
    EXPECT_EQ(kept_list(1).size(), 1u);
}

// Nothing starts while a recording runs, and ids from the page are checked before any path
// is made of them.
TEST_F(CaptureFirst, KeptCommandsRefuseBadIdsAndUploadsDuringARecording) {
    ASSERT_EQ(start_unattached(), ok("null"));
    ASSERT_EQ(stop(0), ok(kept_answer));
    ASSERT_EQ(call("set_upload_account", {{"apiBase", api_base}, {"employeeId", 7}}), ok("null"));
    const std::string id = kept_list(1)[0]["id"];

    for (const std::string& bad : {std::string("../") + id.substr(3), id.substr(1),
                                   std::string(32, 'A'), id + "0", std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(call("upload_kept_recording", {{"id", bad}, {"wsUrl", "ws://x/"}}),
                  rejected("录音编号无效"));
        EXPECT_EQ(call("export_kept_recording", {{"id", bad}}), rejected("录音编号无效"));
        EXPECT_EQ(call("delete_kept_recording", {{"id", bad}}), rejected("录音编号无效"));
        EXPECT_EQ(call("kept_upload_failed", {{"id", bad}, {"failure", "x"}}),
                  rejected("录音编号无效"));
    }
    ASSERT_EQ(start_unattached(), ok("null"));
    EXPECT_EQ(call("upload_kept_recording", {{"id", id}, {"wsUrl", "ws://x/"}}),
              rejected("录音进行中，稍后再上传"));
    EXPECT_EQ(nlohmann::json::parse(call("kept_recordings", {}).text)[0]["due"], false);
    ASSERT_EQ(stop(0), ok(kept_answer));
    EXPECT_TRUE(later_upload.uploads.empty());
}

// "导出" writes the journal's audio as a WAV where the clinician chose; "删除" removes it.
TEST_F(CaptureFirst, AKeptRecordingIsExportedAsWavAndDeleted) {
    ASSERT_EQ(start_unattached(), ok("null"));
    deliver(5);
    ASSERT_EQ(stop(0), ok(kept_answer));
    ASSERT_EQ(call("set_upload_account", {{"apiBase", api_base}, {"employeeId", 7}}), ok("null"));
    const std::string id = kept_list(1)[0]["id"];

    EXPECT_EQ(call("export_kept_recording", {{"id", id}}), ok("null"));  // cancelled
    ASSERT_TRUE(save_dialog->asked);
    EXPECT_TRUE(save_dialog->asked->suggested_name.starts_with("录音-"));
    EXPECT_TRUE(save_dialog->asked->suggested_name.ends_with(".wav"));

    const std::filesystem::path wav = folder.parent_path() / (folder.filename().string() + ".wav");
    save_dialog->chosen = wav;
    EXPECT_EQ(call("export_kept_recording", {{"id", id}}), ok(nlohmann::json(wav.string()).dump()));
    std::ifstream written(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(written)), {});
    ASSERT_EQ(bytes.size(), 44u + 5u * 320u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // 0.25 of full scale, 16 bits little-endian: 8191.
    EXPECT_EQ(static_cast<unsigned char>(bytes[44]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[45]), 0x1F);
    std::filesystem::remove(wav);

    EXPECT_EQ(call("delete_kept_recording", {{"id", id}}), ok("null"));
    EXPECT_TRUE(journals().empty());
    EXPECT_EQ(call("kept_recordings", {}), ok("[]"));
    EXPECT_EQ(call("delete_kept_recording", {{"id", id}}), rejected("没有这条录音"));
}

}  // namespace
}  // namespace recording
