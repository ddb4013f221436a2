#include "recording/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "queued_event_loop.hpp"
#include "recorded_window.hpp"
#include "recording/capture/capture_worker.hpp"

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

// Holds closes while it is on, as a hung sound server does.
class CloseHold {
public:
    void set(bool on) {
        std::lock_guard lock(m_mutex);
        m_on = on;
        m_changed.notify_all();
    }
    void pass() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_on; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_on = false;
};

class FakeInputStream final : public InputStream {
public:
    FakeInputStream(EventLog& log, CloseHold& hold, std::function<void()> on_call,
                    DataCallback data, std::optional<std::string> start_error)
        : m_log(log),
          m_hold(hold),
          m_on_call(std::move(on_call)),
          m_data(std::move(data)),
          m_start_error(std::move(start_error)) {}
    ~FakeInputStream() override {
        m_on_call();
        m_hold.pass();
        m_log.add("stream closed");
    }

    support::Status start() override {
        m_on_call();
        if (m_start_error) return support::make_error(*m_start_error);
        m_log.add("stream started");
        return {};
    }

    void deliver(const std::vector<float>& samples) { std::get<DataCallbackF32>(m_data)(samples); }
    bool takes_i16() const { return std::holds_alternative<DataCallbackI16>(m_data); }

private:
    EventLog& m_log;
    CloseHold& m_hold;
    std::function<void()> m_on_call;
    DataCallback m_data;
    std::optional<std::string> m_start_error;
};

class FakeCaptureLayer final : public AudioCaptureLayer {
public:
    explicit FakeCaptureLayer(EventLog& log) : m_log(log) {}

    std::optional<InputDevice> default_input_device() override {
        check_off_event_loop();
        return device;
    }
    support::Result<InputConfig> default_input_config(const InputDevice&) override {
        check_off_event_loop();
        return config;
    }
    support::Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputDevice&, const StreamConfig& stream_config, DataCallback data,
        ErrorCallback) override {
        check_off_event_loop();
        built_with = stream_config;
        if (build_error) return support::make_error(*build_error);
        auto stream = std::make_unique<FakeInputStream>(
            m_log, close_hold, [this] { check_off_event_loop(); }, std::move(data), start_error);
        last_stream = stream.get();
        return std::unique_ptr<InputStream>(std::move(stream));
    }

    // Nothing that may wait on the sound system runs on the event loop, the test's thread.
    void check_off_event_loop() {
        if (std::this_thread::get_id() == event_loop_thread) called_on_event_loop = true;
    }

    std::optional<InputDevice> device = InputDevice{0, "fake microphone"};
    support::Result<InputConfig> config = InputConfig{2, 48000, SampleFormat::F32};
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;
    StreamConfig built_with;
    FakeInputStream* last_stream = nullptr;
    const std::thread::id event_loop_thread = std::this_thread::get_id();
    std::atomic<bool> called_on_event_loop = false;
    CloseHold close_hold;

private:
    EventLog& m_log;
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

    SessionResult run(SessionParams params) {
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
            drain(params.audio_receiver);
            auto stop = params.stop_receiver.try_receive();
            if (stop.status == ReceiveStatus::Message) {
                log.add("stop received " + std::to_string(stop.message->duration_seconds));
                // The stream was closed before the stop: nothing more can come.
                if (drain(params.audio_receiver) == ReceiveStatus::Closed) {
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

    ReceiveStatus drain(Receiver<AudioChunk>& receiver) {
        for (;;) {
            auto received = receiver.try_receive();
            if (received.status != ReceiveStatus::Message) return received.status;
            std::lock_guard lock(mutex);
            chunks.push_back(std::move(*received.message));
        }
    }
};

void wait_for_capture_workers() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (CaptureWorker::busy_workers() != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
}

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
        capture.close_hold.set(false);
        wait_for_capture_workers();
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
    FakeCaptureLayer capture{log};
    StandInSession session{log};
    RecordingServices services{
        capture, [this](SessionParams params) { return session.run(std::move(params)); }};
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
    capture.last_stream->deliver(std::vector<float>(960, 0.5f));  // 10 ms of stereo
    capture.last_stream->deliver(std::vector<float>(960, -0.5f));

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
    std::function<void(FakeCaptureLayer&)> arrange;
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
    FakeCaptureLayer& layer = capture;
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
                        [format](FakeCaptureLayer& layer) {
                            layer.config = InputConfig{2, 48000, format};
                        },
                        rejection};
}

INSTANTIATE_TEST_SUITE_P(
    InOrderOfChecks, StartRecordingRefusal,
    testing::Values(
        StartFailure{"no_device",
                     [](FakeCaptureLayer& layer) {
                         layer.device.reset();
                         layer.config = support::make_error("not reached");
                     },
                     "没有检测到麦克风设备"},
        StartFailure{"no_configuration",
                     [](FakeCaptureLayer& layer) {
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
                     [](FakeCaptureLayer& layer) {
                         layer.build_error =
                             "The requested device is no longer available. For example, it has "
                             "been unplugged.";
                         layer.start_error = "not reached";
                     },
                     "打开麦克风失败: The requested device is no longer available. For example, "
                     "it has been unplugged."},
        StartFailure{"stream_not_started",
                     [](FakeCaptureLayer& layer) {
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
              rejected("invalid args `wsUrl` for command `start_recording`: command "
                       "start_recording missing required key wsUrl"));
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
    EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"idle"})"));

    // A session that ended by itself, its notice gone to a page that no longer exists.
    session.ending = SessionEnding::AtOnce;
    ASSERT_EQ(start(), ok("null"));
    now += std::chrono::nanoseconds(5s).count();
    ASSERT_TRUE(event_loop.run_until([this] { return !window.page_events.empty(); }));
    EXPECT_EQ(call("recording_status", {}),
              ok(R"({"elapsed_seconds":5,"ended":true,"state":"recording"})"));
    EXPECT_TRUE(stop().success);
    EXPECT_EQ(call("recording_status", {}), ok(R"({"state":"idle"})"));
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

TEST_F(RecordingCommands, ASessionThatEndsByItselfStopsCaptureAndTellsThePageOnce) {
    session.ending = SessionEnding::AtOnce;
    session.result = RecordingOutcome{false, std::nullopt, "Connection closed normally"};
    ASSERT_EQ(start(), ok("null"));
    // Told from the event loop only, so always after the start's answer.
    EXPECT_TRUE(window.page_events.empty());
    ASSERT_TRUE(event_loop.run_until([this] { return !window.page_events.empty(); }));
    EXPECT_EQ(window.page_events, std::vector<std::string>{"tessam-recorder:recording-ended"});
    ASSERT_TRUE(log.wait_for("stream closed"));
    EXPECT_EQ(log.events(), (std::vector<std::string>{"stream started", "stream closed"}));

    // The page's stop collects the outcome at once; nothing else is told.
    EXPECT_EQ(
        stop(),
        ok(R"({"recording_saved":false,"recording_id":null,"error":"Connection closed normally","kept_locally":false})"));
    EXPECT_EQ(event_loop.run_pending(), 0);
    EXPECT_EQ(window.page_events.size(), 1u);
    EXPECT_EQ(stop(), rejected("没有进行中的录音"));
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
    FakeCaptureLayer capture{log};
    StandInSession session{log};
    RecordingServices services{
        capture, [&session](SessionParams params) { return session.run(std::move(params)); }};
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
    capture.close_hold.set(true);
    EXPECT_TRUE(returns_at_once([&managed] { managed.reset(); }));
    EXPECT_TRUE(log.wait_for("session cancelled"));
    capture.close_hold.set(false);
    EXPECT_TRUE(log.wait_for("stream closed"));
    const auto events = log.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("stop received 5")), 0);
    wait_for_capture_workers();
}

// A sound server that hangs: the stream's close does not return until the test lets it.
TEST_F(RecordingCommands, AStopDuringAHungCloseAnswersWithTheAudioItHas) {
    ASSERT_EQ(start(), ok("null"));
    capture.last_stream->deliver(std::vector<float>(960, 0.5f));
    capture.last_stream->deliver(std::vector<float>(960, 0.5f));
    capture.close_hold.set(true);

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

}  // namespace
}  // namespace recording
