// The upload session against scripted services on loopback: each case is what the service
// does and what the session must end with.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <regex>
#include <set>

#include "recording/upload/server_message.hpp"
#include "scripted_server.hpp"
#include "send_gate.hpp"
#include "session_runner.hpp"

namespace session_test {
namespace {

using recording::RecordingOutcome;
using recording::SessionResult;
using recording::upload::SessionSettings;
using namespace std::chrono_literals;

const std::string start_text = R"({"type":"start"})";

std::string end_text(std::uint64_t seconds) {
    return recording::upload::make_end_message(seconds);
}

void expect_frame(Peer& peer, std::uint8_t opcode, std::string_view payload) {
    const Frame frame = peer.read_frame();
    EXPECT_TRUE(frame.fin);
    EXPECT_EQ(int(frame.opcode), int(opcode)) << "payload: " << frame.payload.substr(0, 80);
    EXPECT_EQ(frame.payload, payload);
}

void expect_text(Peer& peer, std::string_view text) {
    expect_frame(peer, text_opcode, text);
}
void expect_binary(Peer& peer, std::string_view bytes) {
    expect_frame(peer, binary_opcode, bytes);
}
// The session's own close frame carries no status code.
void expect_close(Peer& peer) {
    expect_frame(peer, close_opcode, "");
}

// The service confirms; the session answers with its close frame and hangs up. A ping the
// session asked just before may come first: it goes unanswered.
void confirm_and_expect_close(Peer& peer, std::string_view confirmation) {
    peer.send_text(confirmation);
    Frame frame = peer.read_frame();
    while (frame.opcode == ping_opcode) frame = peer.read_frame();
    EXPECT_EQ(int(frame.opcode), int(close_opcode)) << frame.payload.substr(0, 80);
    EXPECT_EQ(frame.payload, "");
    peer.expect_eof();
}

std::string close_payload(std::uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// Once the pong is back, every earlier message of the service has been read by the session.
void sync_with_session(Peer& peer) {
    peer.send_frame(ping_opcode, "sync");
    expect_frame(peer, pong_opcode, "sync");
}

void handshake_and_start(Peer& peer) {
    peer.accept_upgrade(peer.read_request());
    expect_text(peer, start_text);
}

// A recording stopped before the service was ready: the end message waits for the ready.
void ready_then_end(Peer& peer, std::uint64_t seconds) {
    peer.send_text(R"({"type":"ready"})");
    expect_text(peer, end_text(seconds));
}

struct Signals {
    std::array<Signal, 3> at;
    void release_all() {
        for (auto& signal : at) signal.notify();
    }
};

// What the session must return: an outcome, an exact error text or an error-text prefix.
struct Expected {
    std::optional<RecordingOutcome> outcome;
    std::string error_text;
    bool outcome_error_is_prefix = false;
    bool error_text_is_prefix = false;
};

Expected outcome(bool saved, std::optional<std::uint64_t> id, std::optional<std::string> error) {
    return {RecordingOutcome{saved, id, std::move(error)}, {}, false, false};
}
Expected outcome_error_prefix(std::string prefix) {
    return {RecordingOutcome{false, std::nullopt, std::move(prefix)}, {}, true, false};
}
Expected error_text(std::string text) {
    return {std::nullopt, std::move(text), false, false};
}
Expected error_prefix(std::string text) {
    return {std::nullopt, std::move(text), false, true};
}

void check(const SessionResult& result, const Expected& expected) {
    if (expected.outcome) {
        ASSERT_TRUE(result.ok()) << describe(result);
        const auto& got = result.value();
        if (expected.outcome_error_is_prefix) {
            EXPECT_FALSE(got.recording_saved);
            EXPECT_EQ(got.recording_id, std::nullopt);
            ASSERT_TRUE(got.error.has_value());
            EXPECT_TRUE(got.error->starts_with(*expected.outcome->error)) << *got.error;
        } else {
            EXPECT_EQ(got, *expected.outcome) << describe(result);
        }
    } else {
        ASSERT_FALSE(result.ok()) << describe(result);
        if (expected.error_text_is_prefix)
            EXPECT_TRUE(result.error_text().starts_with(expected.error_text))
                << result.error_text();
        else
            EXPECT_EQ(result.error_text(), expected.error_text);
    }
}

struct StreamingCase {
    std::string name;
    // Runs after the opening handshake and the start message.
    std::function<void(Peer&, Signals&)> service;
    std::function<void(RunningSession&, Signals&)> client;
    Expected expected;
    std::vector<std::string> early_chunks = {};
    std::optional<std::uint64_t> early_stop = std::nullopt;
    std::function<void(SessionSettings&)> adjust = {};
};

void no_client(RunningSession&, Signals&) {}

// Answers with an error message and expects the session's close frame.
StreamingCase error_message_case(std::string name, std::string message, std::string expected) {
    return {std::move(name),
            [message](Peer& peer, Signals&) {
                peer.send_text(message);
                expect_close(peer);
                peer.expect_eof();
            },
            no_client, outcome(false, std::nullopt, std::move(expected))};
}

// A StopRequest before the start, then the given confirmation.
StreamingCase confirmation_case(std::string name, std::string confirmation, bool saved,
                                std::optional<std::uint64_t> id) {
    return {std::move(name),
            [confirmation](Peer& peer, Signals&) {
                ready_then_end(peer, 9);
                confirm_and_expect_close(peer, confirmation);
            },
            no_client,
            outcome(saved, id, std::nullopt),
            {},
            9};
}

// The service sends what the session must ignore, then a chunk is offered and the recording
// stops: had anything ended the session, no end message would come; had anything counted as
// ready, the chunk would come before the service's real ready.
StreamingCase ignored_case(std::string name, std::function<void(Peer&)> ignored) {
    return {std::move(name),
            [ignored](Peer& peer, Signals& signals) {
                ignored(peer);
                sync_with_session(peer);
                signals.at[0].notify();
                ASSERT_TRUE(signals.at[1].wait());
                sync_with_session(peer);
                peer.send_text(R"({"type":"ready"})");
                expect_binary(peer, "late");
                expect_text(peer, end_text(4));
                confirm_and_expect_close(
                    peer, R"({"type":"end","recording_saved":true,"recording_id":4})");
            },
            [](RunningSession& session, Signals& signals) {
                ASSERT_TRUE(signals.at[0].wait());
                session.offer("late");
                signals.at[1].notify();
                session.stop(4);
            },
            outcome(true, 4, std::nullopt)};
}

// The liveness cases ping after 200 ms of quiet, call 500 ms without an answer a stall and
// give up after 1.2 s without a byte from the service.
void short_liveness(SessionSettings& settings) {
    settings.liveness = {200ms, 500ms, 1200ms};
}

const std::string timed_out = "IO error: Connection timed out (os error 110)";

std::string chunk_name(int index) {
    return "chunk " + std::to_string(index);
}

// Offers a chunk every 20 ms for the given time, once the service has said ready.
void stream_for(RunningSession& session, Signals& signals, std::chrono::milliseconds length,
                int first_index = 0) {
    ASSERT_TRUE(signals.at[0].wait());
    const int count = static_cast<int>(length / 20ms);
    for (int i = first_index; i < first_index + count; ++i) {
        session.offer(chunk_name(i));
        std::this_thread::sleep_for(20ms);
    }
}

// Reads the session's frames, answering its pings, until the end message; returns the audio.
std::vector<std::string> read_audio_until_end(Peer& peer, int& pings) {
    std::vector<std::string> audio;
    for (;;) {
        const Frame frame = peer.read_frame();
        if (frame.opcode == ping_opcode) {
            ++pings;
            peer.send_frame(pong_opcode, frame.payload);
        } else if (frame.opcode == binary_opcode) {
            audio.push_back(frame.payload);
        } else {
            EXPECT_EQ(int(frame.opcode), int(text_opcode));
            EXPECT_TRUE(frame.payload.starts_with(R"({"duration_seconds")")) << frame.payload;
            return audio;
        }
    }
}

void expect_every_chunk(const std::vector<std::string>& audio, int count) {
    ASSERT_EQ(audio.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(audio[static_cast<std::size_t>(i)], chunk_name(i));
}

void ready_and_sync(Peer& peer, Signals& signals) {
    peer.send_text(R"({"type":"ready"})");
    sync_with_session(peer);
    signals.at[0].notify();
}

// A service must answer within the ping's limit; one that has its kernel take the audio but
// answers nothing is gone, whether it hangs or the way back is lost.
std::vector<StreamingCase> liveness_cases() {
    std::vector<StreamingCase> cases;
    cases.push_back({"AnsweredPingsKeepASilentServiceConnected",
                     [](Peer& peer, Signals& signals) {
                         ready_and_sync(peer, signals);
                         int pings = 0;
                         // Three seconds of audio, and nothing but pongs from the service.
                         expect_every_chunk(read_audio_until_end(peer, pings), 150);
                         EXPECT_GE(pings, 1);
                         confirm_and_expect_close(peer, R"({"type":"end","recording_saved":true})");
                     },
                     [](RunningSession& session, Signals& signals) {
                         stream_for(session, signals, 3000ms);
                         session.stop(3);
                     },
                     outcome(true, std::nullopt, std::nullopt),
                     {},
                     std::nullopt,
                     short_liveness});
    cases.push_back({"PauseShorterThanTheLimitLosesNothing",
                     [](Peer& peer, Signals& signals) {
                         ready_and_sync(peer, signals);
                         // Neither reads nor answers for 700 ms, while audio keeps coming.
                         std::this_thread::sleep_for(700ms);
                         int pings = 0;
                         expect_every_chunk(read_audio_until_end(peer, pings), 75);
                         EXPECT_GE(pings, 1);
                         confirm_and_expect_close(peer, R"({"type":"end","recording_saved":true})");
                     },
                     [](RunningSession& session, Signals& signals) {
                         stream_for(session, signals, 1500ms);
                         session.stop(1);
                     },
                     outcome(true, std::nullopt, std::nullopt),
                     {},
                     std::nullopt,
                     short_liveness});
    cases.push_back(
        {"ServiceThatTakesAudioButNeverAnswersTimesOut",
         [](Peer& peer, Signals& signals) {
             ready_and_sync(peer, signals);
             int pings = 0;
             try {
                 for (;;)
                     if (peer.read_frame().opcode == ping_opcode) ++pings;
             } catch (const PeerClosed&) {
             }
             // One question, asked once: the client waits for its answer.
             EXPECT_EQ(pings, 1);
         },
         [](RunningSession& session, Signals& signals) { stream_for(session, signals, 400ms); },
         outcome(false, std::nullopt, timed_out),
         {},
         std::nullopt,
         short_liveness});
    cases.push_back(
        {"HungServiceTimesOut",
         [](Peer& peer, Signals& signals) {
             ready_and_sync(peer, signals);
             // Reads nothing more until the test has the session's result.
             signals.at[2].wait(30s);
         },
         [](RunningSession& session, Signals& signals) { stream_for(session, signals, 400ms); },
         outcome(false, std::nullopt, timed_out),
         {},
         std::nullopt,
         short_liveness});
    cases.push_back({"HungBeforeReadyTimesOut",
                     [](Peer&, Signals& signals) { signals.at[2].wait(30s); },
                     no_client,
                     outcome(false, std::nullopt, timed_out),
                     {},
                     std::nullopt,
                     short_liveness});
    cases.push_back({"ConfirmationWaitIsNotCutShortBySilence",
                     [](Peer& peer, Signals&) {
                         ready_then_end(peer, 2);
                         // Silent for longer than a ping and its limit, leaving the ping
                         // unanswered.
                         std::this_thread::sleep_for(1800ms);
                         confirm_and_expect_close(
                             peer, R"({"type":"end","recording_saved":true,"recording_id":3})");
                     },
                     no_client,
                     outcome(true, 3, std::nullopt),
                     {},
                     2,
                     short_liveness});
    return cases;
}

std::vector<StreamingCase> streaming_cases() {
    std::vector<StreamingCase> cases;
    cases.push_back({"ReadyAudioAndConfirmation",
                     [](Peer& peer, Signals& signals) {
                         peer.send_text(R"({"type":"ready"})");
                         // What came before the ready goes first.
                         expect_binary(peer, "before ready");
                         // The ping also proves that pings are answered with their payload.
                         sync_with_session(peer);
                         signals.at[0].notify();
                         expect_binary(peer, "ab");
                         expect_binary(peer, "");
                         expect_binary(peer, "cd");
                         expect_text(peer, end_text(7));
                         confirm_and_expect_close(
                             peer, R"({"type":"end","recording_saved":true,"recording_id":42})");
                     },
                     [](RunningSession& session, Signals& signals) {
                         ASSERT_TRUE(signals.at[0].wait());
                         session.offer("ab");
                         session.offer("");
                         session.offer("cd");
                         session.stop(7);
                     },
                     outcome(true, 42, std::nullopt),
                     {"before ready"}});
    cases.push_back({"SilenceAndSecondReadyChangeNothing",
                     [](Peer& peer, Signals& signals) {
                         std::this_thread::sleep_for(150ms);
                         peer.send_text(R"({"type":"ready"})");
                         ready_and_sync(peer, signals);
                         expect_binary(peer, "x");
                         expect_text(peer, end_text(0));
                         std::this_thread::sleep_for(150ms);
                         confirm_and_expect_close(peer, R"({"type":"end","recording_saved":true})");
                     },
                     [](RunningSession& session, Signals& signals) {
                         ASSERT_TRUE(signals.at[0].wait());
                         session.offer("x");
                         session.stop(0);
                     },
                     outcome(true, std::nullopt, std::nullopt)});
    // What came before the ready, the stop included, goes right after it, in order.
    cases.push_back({"StopBeforeReadyWaitsForTheReady",
                     [](Peer& peer, Signals&) {
                         std::this_thread::sleep_for(150ms);
                         peer.send_text(R"({"type":"ready"})");
                         expect_binary(peer, "a");
                         expect_binary(peer, "b");
                         expect_text(peer, end_text(3));
                         confirm_and_expect_close(
                             peer, R"({"type":"end","recording_saved":false,"recording_id":5})");
                     },
                     no_client,
                     outcome(false, 5, std::nullopt),
                     {"a", "b"},
                     3});
    cases.push_back({"NoReadyAfterTheStopEndsUnconfirmed",
                     [](Peer& peer, Signals&) {
                         expect_close(peer);
                         peer.expect_eof();
                     },
                     no_client,
                     outcome(false, std::nullopt, "等待结束确认超时"),
                     {"a"},
                     3,
                     [](SessionSettings& settings) { settings.confirm_limit = 300ms; }});
    cases.push_back(error_message_case("ErrorWithText", R"({"type":"error","error":"会话已失效"})",
                                       "会话已失效"));
    cases.push_back(error_message_case("ErrorWithEmptyText", R"({"type":"error","error":""})", ""));
    cases.push_back(error_message_case("ErrorWithoutText", R"({"type":"error"})", "error"));
    cases.push_back(
        error_message_case("ErrorWithNumber", R"({"type":"error","error":5})", "error"));
    cases.push_back({"ErrorAfterReadyWhileStreaming",
                     [](Peer& peer, Signals& signals) {
                         ready_and_sync(peer, signals);
                         expect_binary(peer, "pcm");
                         peer.send_text(R"({"type":"error","error":"存储失败"})");
                         expect_close(peer);
                         peer.expect_eof();
                     },
                     [](RunningSession& session, Signals& signals) {
                         ASSERT_TRUE(signals.at[0].wait());
                         session.offer("pcm");
                     },
                     outcome(false, std::nullopt, "存储失败")});
    cases.push_back({"ErrorWhileEndingIsIgnoredUntilConfirmationTimesOut",
                     [](Peer& peer, Signals&) {
                         ready_then_end(peer, 1);
                         peer.send_text(R"({"type":"error","error":"too late"})");
                         peer.send_text(R"({"type":"ready"})");
                         peer.send_text(R"({"type":"END","recording_saved":true})");
                         expect_close(peer);
                         peer.expect_eof();
                     },
                     no_client,
                     outcome(false, std::nullopt, "等待结束确认超时"),
                     {},
                     1,
                     [](SessionSettings& settings) { settings.confirm_limit = 300ms; }});
    // Nothing at all after the end message: the confirmation's limit runs from its writing.
    cases.push_back({"SilenceAfterTheEndMessageTimesOut",
                     [](Peer& peer, Signals&) {
                         ready_then_end(peer, 1);
                         expect_close(peer);
                         peer.expect_eof();
                     },
                     no_client,
                     outcome(false, std::nullopt, "等待结束确认超时"),
                     {},
                     1,
                     [](SessionSettings& settings) { settings.confirm_limit = 300ms; }});
    // The service's keep-alive ping right before its confirmation: the session's pong is
    // still on its way when the confirmation arrives, and the confirmation counts.
    cases.push_back({"ServicePingRightBeforeTheConfirmation",
                     [](Peer& peer, Signals&) {
                         ready_then_end(peer, 9);
                         peer.send_frame(ping_opcode, "keep-alive");
                         peer.send_text(
                             R"({"type":"end","recording_saved":true,"recording_id":12})");
                         expect_frame(peer, pong_opcode, "keep-alive");
                         expect_close(peer);
                         peer.expect_eof();
                     },
                     no_client,
                     outcome(true, 12, std::nullopt),
                     {},
                     9,
                     [](SessionSettings& settings) { settings.confirm_limit = 2s; }});
    // The session's own ping, asked after a quiet spell while the service saves, lands right
    // before the confirmation.
    cases.push_back({"OwnPingRightBeforeTheConfirmation",
                     [](Peer& peer, Signals&) {
                         ready_then_end(peer, 9);
                         const Frame ping = peer.read_frame();
                         EXPECT_EQ(int(ping.opcode), int(ping_opcode));
                         peer.send_text(
                             R"({"type":"end","recording_saved":true,"recording_id":13})");
                         peer.send_frame(pong_opcode, ping.payload);
                         expect_close(peer);
                         peer.expect_eof();
                     },
                     no_client,
                     outcome(true, 13, std::nullopt),
                     {},
                     9,
                     [](SessionSettings& settings) {
                         short_liveness(settings);
                         settings.confirm_limit = 2s;
                     }});
    // After the stop only the confirmation counts: an error message, even one that comes
    // while the session's pong is still on its way, is dropped.
    cases.push_back({"ErrorAfterTheStopThenConfirmation",
                     [](Peer& peer, Signals&) {
                         ready_then_end(peer, 9);
                         peer.send_frame(ping_opcode, "keep-alive");
                         for (int i = 0; i < 3; ++i)
                             peer.send_text(R"({"type":"error","error":"busy"})");
                         expect_frame(peer, pong_opcode, "keep-alive");
                         confirm_and_expect_close(
                             peer, R"({"type":"end","recording_saved":true,"recording_id":14})");
                     },
                     no_client,
                     outcome(true, 14, std::nullopt),
                     {},
                     9,
                     [](SessionSettings& settings) { settings.confirm_limit = 2s; }});
    cases.push_back(
        {"DropWhileEndingIsAReadFailure",
         [](Peer& peer, Signals&) {
             ready_then_end(peer, 8);
             peer.close();
         },
         no_client,
         outcome(false, std::nullopt,
                 "WebSocket protocol error: Connection reset without closing handshake"),
         {},
         8});
    cases.push_back(ignored_case("EndWhileStreamingIsIgnored", [](Peer& peer) {
        peer.send_text(R"({"type":"end","recording_saved":true,"recording_id":1})");
    }));
    cases.push_back(ignored_case("UnknownMessagesAndFramesAreIgnored", [](Peer& peer) {
        for (const char* text : {"not json", R"({"type":"ready"} x)", R"([{"type":"ready"}])",
                                 R"({"kind":"ready"})", R"({"type":5})", R"({"type":"READY"})"})
            peer.send_text(text);
        peer.send_frame(binary_opcode, R"({"type":"ready"})");
        peer.send_frame(pong_opcode, "unasked");
    }));
    cases.push_back(ignored_case("DeeplyNestedMessageIsIgnored", [](Peer& peer) {
        // Six megabytes shaped like an error message, but far too deep to be one: had it
        // counted, the session would have ended here.
        const std::size_t levels = 3'000'000;
        peer.send_text(R"({"type":"error","error":"deep","x":)" + std::string(levels, '[') +
                       std::string(levels, ']') + "}");
    }));
    cases.push_back(confirmation_case("ConfirmationIdZero",
                                      R"({"type":"end","recording_saved":true,"recording_id":0})",
                                      true, 0));
    cases.push_back(confirmation_case(
        "ConfirmationStringsCountAsNothing",
        R"({"type":"end","recording_saved":"true","recording_id":"42"})", false, std::nullopt));
    cases.push_back(confirmation_case("ConfirmationOneAndNegative",
                                      R"({"type":"end","recording_saved":1,"recording_id":-1})",
                                      false, std::nullopt));
    cases.push_back(confirmation_case(
        "ConfirmationFractionalId", R"({"type":"end","recording_saved":true,"recording_id":42.5})",
        true, std::nullopt));
    cases.push_back(confirmation_case("ConfirmationWithoutSaved",
                                      R"({"type":"end","recording_id":42})", false, 42));
    cases.push_back(confirmation_case(
        "ConfirmationLargestId",
        R"({"type":"end","recording_saved":true,"recording_id":18446744073709551615})", true,
        18446744073709551615ULL));
    cases.push_back(confirmation_case(
        "ConfirmationIdBeyond64Bits",
        R"({"type":"end","recording_saved":true,"recording_id":18446744073709551616})", true,
        std::nullopt));
    cases.push_back({"RecordingLimitClosesWithoutEndMessage",
                     [](Peer& peer, Signals&) {
                         expect_close(peer);
                         peer.expect_eof();
                     },
                     no_client,
                     outcome(false, std::nullopt, "录音超时"),
                     {},
                     std::nullopt,
                     [](SessionSettings& settings) { settings.recording_limit = 300ms; }});
    cases.push_back({"CloseHandshakeThenAudioFailsToSend",
                     [](Peer& peer, Signals& signals) {
                         ready_and_sync(peer, signals);
                         expect_binary(peer, "a");
                         peer.send_frame(close_opcode, close_payload(1000));
                         expect_frame(peer, close_opcode, close_payload(1000));
                         signals.at[1].notify();
                         peer.expect_eof();
                     },
                     [](RunningSession& session, Signals& signals) {
                         ASSERT_TRUE(signals.at[0].wait());
                         session.offer("a");
                         ASSERT_TRUE(signals.at[1].wait());
                         session.offer("b");
                     },
                     error_text("WebSocket protocol error: Sending after closing is not allowed")});
    cases.push_back({"CloseHandshakeWithNothingPending",
                     [](Peer& peer, Signals&) {
                         peer.send_frame(close_opcode, close_payload(1000));
                         expect_frame(peer, close_opcode, close_payload(1000));
                         peer.close();
                     },
                     no_client, outcome(false, std::nullopt, "Connection closed normally")});
    cases.push_back(
        {"DropWithoutCloseHandshake", [](Peer& peer, Signals&) { peer.close(); }, no_client,
         outcome(false, std::nullopt,
                 "WebSocket protocol error: Connection reset without closing handshake")});
    cases.push_back({"FrameOverSixteenMebibytes",
                     [](Peer& peer, Signals&) {
                         // Only the header: the session must refuse before the payload comes.
                         std::string header = {'\x81', '\x7f', 0, 0, 0, 0, 1, 0, 0, 1};
                         peer.write_raw(header);
                         peer.expect_eof();
                     },
                     no_client, outcome_error_prefix("Space limit exceeded: ")});
    cases.push_back({"MessageOverSixtyFourMebibytes",
                     [](Peer& peer, Signals&) {
                         const std::string part(13 * 1024 * 1024, 'a');
                         // The client may hang up before the last frame is written.
                         try {
                             peer.send_frame(text_opcode, part, false);
                             for (int i = 0; i < 4; ++i)
                                 peer.send_frame(continuation_opcode, part, i == 3);
                         } catch (const std::runtime_error&) {
                         }
                         peer.close();
                     },
                     no_client, outcome_error_prefix("Space limit exceeded: ")});
    cases.push_back({"InvalidUtf8Text",
                     [](Peer& peer, Signals&) {
                         peer.send_frame(text_opcode, "\xff\xfe");
                         const Frame frame = peer.read_frame();
                         EXPECT_EQ(int(frame.opcode), int(close_opcode));
                         peer.close();
                     },
                     no_client, outcome(false, std::nullopt, "UTF-8 encoding error")});
    cases.push_back({"ServiceThatStopsReadingEndsAfterTheSilenceLimit",
                     [](Peer& peer, Signals& signals) {
                         peer.set_receive_buffer(4096);
                         ready_and_sync(peer, signals);
                         // Read nothing more until the test has the session's result.
                         signals.at[2].wait(30s);
                     },
                     [](RunningSession& session, Signals& signals) {
                         ASSERT_TRUE(signals.at[0].wait());
                         const std::string chunk(4 * 1024 * 1024, '\x01');
                         for (int i = 0; i < 16; ++i) session.offer(chunk);
                     },
                     outcome(false, std::nullopt, timed_out),
                     {},
                     std::nullopt,
                     short_liveness});
    cases.push_back({"CancelWhileStreamingClosesWithoutEndMessage",
                     [](Peer& peer, Signals& signals) {
                         ready_and_sync(peer, signals);
                         expect_close(peer);
                         peer.expect_eof();
                     },
                     [](RunningSession& session, Signals& signals) {
                         ASSERT_TRUE(signals.at[0].wait());
                         session.cancel.request_stop();
                     },
                     outcome(false, std::nullopt, "录音已取消")});
    for (auto& liveness_case : liveness_cases()) cases.push_back(std::move(liveness_case));
    return cases;
}

void PrintTo(const StreamingCase& test_case, std::ostream* out) {
    *out << test_case.name;
}

class StreamingTest : public testing::TestWithParam<StreamingCase> {};

TEST_P(StreamingTest, EndsAsTheServiceScriptDemands) {
    const StreamingCase& test_case = GetParam();
    Signals signals;
    ScriptedServer server([&](Peer& peer, int) {
        handshake_and_start(peer);
        test_case.service(peer, signals);
    });
    SessionSettings settings = test_settings();
    if (test_case.adjust) test_case.adjust(settings);
    RunningSession session =
        start_session(server.url(), settings, test_case.early_chunks, test_case.early_stop);
    test_case.client(session, signals);
    const auto result = session.finish();
    signals.release_all();
    ASSERT_TRUE(result.has_value());
    check(*result, test_case.expected);
}

INSTANTIATE_TEST_SUITE_P(Session, StreamingTest, testing::ValuesIn(streaming_cases()),
                         [](const auto& test_info) { return test_info.param.name; });

struct ConnectCase {
    std::string name;
    // Serves each connection attempt; empty for addresses that reach no service.
    std::function<void(Peer&, int index, std::uint16_t port)> service;
    std::function<std::string(const ScriptedServer&)> url;
    Expected expected;
    int expected_connections = 1;
    std::function<void(SessionSettings&)> adjust = {};
};

std::string default_url(const ScriptedServer& server) {
    return server.url();
}

void answer(Peer& peer, std::string response) {
    peer.read_request();
    peer.write_raw(response);
    peer.expect_eof();
}

std::vector<ConnectCase> connect_cases() {
    std::vector<ConnectCase> cases;
    cases.push_back({"HttpSchemeIsRefused",
                     {},
                     [](const ScriptedServer& server) {
                         return "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
                     },
                     error_text("URL error: URL scheme not supported"),
                     0});
    cases.push_back({"RefusedPortShowsTheAddressWithoutToken",
                     {},
                     [](const ScriptedServer&) {
                         return "ws://127.0.0.1:" + std::to_string(unused_port()) +
                                "/emr/realtime/7?access_token=secret";
                     },
                     error_prefix("URL error: Unable to connect to ws://127.0.0.1:"),
                     0});
    cases.push_back({"Unauthorized",
                     [](Peer& peer, int, std::uint16_t) {
                         answer(peer, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
                     },
                     default_url, error_text("HTTP error: 401 Unauthorized")});
    cases.push_back({"FourthRedirectIsRefused",
                     [](Peer& peer, int, std::uint16_t port) {
                         answer(peer, "HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:" +
                                          std::to_string(port) + "/again\r\n\r\n");
                     },
                     default_url, error_text("HTTP error: 302 Found"), 4});
    cases.push_back({"RedirectWithoutLocation",
                     [](Peer& peer, int, std::uint16_t) {
                         answer(peer, "HTTP/1.1 301 Moved Permanently\r\n\r\n");
                     },
                     default_url, error_text("HTTP error: 301 Moved Permanently")});
    cases.push_back({"RedirectToRelativeAddress",
                     [](Peer& peer, int, std::uint16_t) {
                         answer(peer,
                                "HTTP/1.1 307 Temporary Redirect\r\nLocation: /other\r\n\r\n");
                     },
                     default_url, error_prefix("HTTP format error: ")});
    cases.push_back({"RedirectToHttp",
                     [](Peer& peer, int, std::uint16_t) {
                         answer(peer, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/\r\n\r\n");
                     },
                     default_url, error_text("URL error: URL scheme not supported")});
    cases.push_back({"WrongAcceptKey",
                     [](Peer& peer, int, std::uint16_t) {
                         answer(peer,
                                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                                "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
                     },
                     default_url, error_prefix("WebSocket protocol error: ")});
    cases.push_back({"SubprotocolNotOffered",
                     [](Peer& peer, int, std::uint16_t) {
                         peer.accept_upgrade(peer.read_request(),
                                             "Sec-WebSocket-Protocol: chat\r\n");
                         peer.expect_eof();
                     },
                     default_url, error_prefix("WebSocket protocol error: ")});
    cases.push_back({"HugeHandshakeAnswer",
                     [](Peer& peer, int, std::uint16_t) {
                         peer.read_request();
                         peer.write_raw("HTTP/1.1 101 Switching Protocols\r\nX-Filler: " +
                                        std::string(70 * 1024, 'x') + "\r\n\r\n");
                         peer.expect_eof();
                     },
                     default_url, error_text("Attack attempt detected")});
    cases.push_back({"SilentServiceIsBounded",
                     [](Peer& peer, int, std::uint16_t) {
                         peer.read_request();
                         peer.expect_eof();
                     },
                     default_url, error_text("IO error: Connection timed out (os error 110)"), 1,
                     [](SessionSettings& settings) { settings.client.opening_handshake = 300ms; }});
    return cases;
}

void PrintTo(const ConnectCase& test_case, std::ostream* out) {
    *out << test_case.name;
}

class ConnectTest : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectTest, FailsWithTheClientText) {
    const ConnectCase& test_case = GetParam();
    std::atomic<std::uint16_t> port{0};
    ScriptedServer server([&](Peer& peer, int index) {
        if (test_case.service) test_case.service(peer, index, port);
    });
    port = server.port();
    SessionSettings settings = test_settings();
    if (test_case.adjust) test_case.adjust(settings);
    RunningSession session = start_session(test_case.url(server), settings);
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, test_case.expected);
    if (!result->ok()) {
        EXPECT_EQ(result->error_text().find("secret"), std::string::npos);
    }
    EXPECT_EQ(server.connections(), test_case.expected_connections);
}

INSTANTIATE_TEST_SUITE_P(Session, ConnectTest, testing::ValuesIn(connect_cases()),
                         [](const auto& test_info) { return test_info.param.name; });

// Runs a short session to its confirmation; the script gets each connection's request.
void confirm_session(Peer& peer, const std::string& request) {
    peer.accept_upgrade(request);
    expect_text(peer, start_text);
    ready_then_end(peer, 5);
    confirm_and_expect_close(peer, R"({"type":"end","recording_saved":true,"recording_id":77})");
}

TEST(SessionHandshake, SendsExactlyTheFiveHeadersInOrderAndMasksEveryFrame) {
    std::vector<std::string> requests;
    std::vector<Frame> frames;
    std::array<Signal, 2> ready_seen;
    std::array<Signal, 2> served;
    ScriptedServer server([&](Peer& peer, int index) {
        const std::string request = peer.read_request();
        requests.push_back(request);
        peer.accept_upgrade(request);
        frames.push_back(peer.read_frame());
        peer.send_text(R"({"type":"ready"})");
        sync_with_session(peer);
        ready_seen[static_cast<std::size_t>(index)].notify();
        for (int i = 0; i < 4; ++i) frames.push_back(peer.read_frame());
        peer.send_text(R"({"type":"end","recording_saved":true,"recording_id":1})");
        frames.push_back(peer.read_frame());
        peer.expect_eof();
        served[static_cast<std::size_t>(index)].notify();
    });
    for (std::size_t run = 0; run < 2; ++run) {
        RunningSession session = start_session(server.url(), test_settings());
        ASSERT_TRUE(ready_seen[run].wait());
        for (const char* chunk : {"one", "two", "three"}) session.offer(chunk);
        session.stop(5);
        const auto result = session.finish();
        ASSERT_TRUE(result.has_value());
        check(*result, outcome(true, 1, std::nullopt));
        // The session may end before the service has read its close frame.
        ASSERT_TRUE(served[run].wait());
    }
    ASSERT_EQ(requests.size(), 2u);
    const std::regex expected(
        "GET /emr/realtime/7\\?access_token=secret HTTP/1\\.1\r\n"
        "Host: 127\\.0\\.0\\.1:" +
        std::to_string(server.port()) +
        "\r\n"
        "Connection: Upgrade\r\n"
        "Upgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n\r\n");
    for (const auto& request : requests)
        EXPECT_TRUE(std::regex_match(request, expected)) << request;
    EXPECT_NE(requests[0], requests[1]) << "each recording needs a fresh key";
    // Every frame was checked to be masked as it was read; the keys must also vary.
    ASSERT_EQ(frames.size(), 12u);
    std::set<std::array<std::uint8_t, 4>> masks;
    for (const auto& frame : frames) masks.insert(frame.mask);
    EXPECT_GT(masks.size(), 8u);
}

TEST(SessionHandshake, FollowsThreeRedirectsWithTheFirstRequestUnchanged) {
    std::vector<std::string> requests;
    std::uint16_t port = 0;
    ScriptedServer server([&](Peer& peer, int index) {
        const std::string request = peer.read_request();
        requests.push_back(request);
        if (index < 3) {
            peer.write_raw(
                "HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:" + std::to_string(port) +
                "/emr/realtime/7?access_token=secret\r\nContent-Length: 0\r\n\r\n");
            peer.expect_eof();
            return;
        }
        confirm_session(peer, request);
    });
    port = server.port();
    RunningSession session = start_session(server.url(), test_settings(), {}, 5);
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, outcome(true, 77, std::nullopt));
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) EXPECT_EQ(request, requests[0]);
}

TEST(SessionHandshake, RedirectElsewhereTakesTheNewTargetAndKeepsHostAndKey) {
    const std::string new_target = "/moved/realtime/7?access_token=secret&attempt=2";
    std::string first_request;
    std::string second_request;
    Signal served;
    ScriptedServer elsewhere(
        [&](Peer& peer, int) {
            second_request = peer.read_request();
            confirm_session(peer, second_request);
            served.notify();
        },
        Family::V6);
    ScriptedServer first([&](Peer& peer, int) {
        first_request = peer.read_request();
        peer.write_raw("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url(new_target) +
                       "\r\nContent-Length: 0\r\n\r\n");
        peer.expect_eof();
    });
    RunningSession session = start_session(first.url(), test_settings(), {}, 5);
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, outcome(true, 77, std::nullopt));
    ASSERT_TRUE(served.wait());
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(elsewhere.connections(), 1);
    // Only the request line changes: Host still names the first address, the key is the same.
    const std::size_t line_end = first_request.find("\r\n");
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_EQ(first_request.substr(0, line_end),
              "GET /emr/realtime/7?access_token=secret HTTP/1.1");
    EXPECT_NE(first_request.find("\r\nHost: 127.0.0.1:" + std::to_string(first.port()) + "\r\n"),
              std::string::npos)
        << first_request;
    EXPECT_EQ(second_request, "GET " + new_target + " HTTP/1.1" + first_request.substr(line_end));
}

TEST(SessionHandshake, ConnectsToAnIpv6Literal) {
    std::string request;
    ScriptedServer server(
        [&](Peer& peer, int) {
            request = peer.read_request();
            confirm_session(peer, request);
        },
        Family::V6);
    RunningSession session = start_session(server.url(), test_settings(), {}, 5);
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, outcome(true, 77, std::nullopt));
    EXPECT_NE(request.find("\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos)
        << request;
}

enum class FailingSend { Start, End };

const char* name_of(FailingSend failing) {
    return failing == FailingSend::Start ? "Start" : "End";
}

void PrintTo(FailingSend failing, std::ostream* out) {
    *out << name_of(failing);
}

class SendFailureTest : public testing::TestWithParam<FailingSend> {};

// The service resets the connection just as the session sends its start or end message: the
// session ends with the send's error text, not with an outcome (an outcome would also mean a
// close frame).
TEST_P(SendFailureTest, EndsWithTheSendErrorText) {
    const FailingSend failing = GetParam();
    std::optional<SendGate> gate;
    Signal armed;
    ScriptedServer server([&](Peer& peer, int) {
        const std::string request = peer.read_request();
        if (failing == FailingSend::Start) gate->arm();
        peer.accept_upgrade(request);
        if (failing == FailingSend::End) {
            expect_text(peer, start_text);
            peer.send_text(R"({"type":"ready"})");
            gate->arm();
            armed.notify();
        }
        const bool held = gate->wait_for_send();
        EXPECT_TRUE(held) << "the session sent nothing more";
        peer.reset();
        gate->release_after_reset();
    });
    gate.emplace(server.port());
    RunningSession session = start_session(server.url(), test_settings());
    if (failing == FailingSend::End) {
        ASSERT_TRUE(armed.wait());
        session.stop(6);
    }
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, error_text("IO error: Connection reset by peer (os error 104)"));
    EXPECT_EQ(server.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Session, SendFailureTest,
                         testing::Values(FailingSend::Start, FailingSend::End),
                         [](const auto& test_info) { return name_of(test_info.param); });

// The service's side once it reads again: takes the audio and the end message, answering
// pings, confirms, and expects the session's close. Both are in place before the
// confirmation goes, so the test may read them once the session has ended.
void read_to_the_end_and_confirm(Peer& peer, std::vector<std::string>& audio,
                                 std::string& end_message, std::string_view confirmation) {
    for (;;) {
        const Frame frame = peer.read_frame();
        if (frame.opcode == ping_opcode) {
            peer.send_frame(pong_opcode, frame.payload);
        } else if (frame.opcode == binary_opcode) {
            audio.push_back(frame.payload);
        } else if (frame.opcode == text_opcode) {
            end_message = frame.payload;
            break;
        }
    }
    confirm_and_expect_close(peer, confirmation);
}

// A service that stops reading and answering for a while, as on a path that drops every
// packet: the audio waits in the session's queue, the stall is reported, and afterwards
// everything arrives in order on the same connection. The chunks are large and come fast,
// so they outgrow both the kernel's buffers and the audio channel during the stall.
struct StallCase {
    std::string name;
    // Whether the recording is stopped while the service is still stalled.
    bool stop_during_stall;
};

void PrintTo(const StallCase& test_case, std::ostream* out) {
    *out << test_case.name;
}

class StallTest : public testing::TestWithParam<StallCase> {};

TEST_P(StallTest, QueuedAudioArrivesWholeAndInOrder) {
    constexpr int chunk_count = 400;
    // 25 MB in all: more than the kernel's buffers on both sides hold.
    constexpr std::size_t chunk_bytes = 64 * 1024;
    const auto chunk = [](int index) {
        std::string bytes = chunk_name(index);
        bytes.resize(chunk_bytes, '.');
        return bytes;
    };
    Signal ready;
    Signal offered;
    std::vector<std::string> audio;
    std::string end_message;
    ScriptedServer server([&](Peer& peer, int) {
        handshake_and_start(peer);
        peer.send_text(R"({"type":"ready"})");
        sync_with_session(peer);
        ready.notify();
        // Neither reads nor answers until every chunk has been offered and well after.
        ASSERT_TRUE(offered.wait());
        std::this_thread::sleep_for(1500ms);
        read_to_the_end_and_confirm(peer, audio, end_message,
                                    R"({"type":"end","recording_saved":true,"recording_id":9})");
    });
    SessionSettings settings = test_settings();
    settings.liveness = {200ms, 500ms, 20s};
    // The wait for the confirmation starts only once the end message is out.
    settings.confirm_limit = 1s;
    RunningSession session = start_session(server.url(), settings);
    ASSERT_TRUE(ready.wait());
    for (int i = 0; i < chunk_count; ++i) {
        const std::string bytes = chunk(i);
        session.offer(bytes);
        std::this_thread::sleep_for(2ms);
    }
    if (GetParam().stop_during_stall) session.stop(3);
    offered.notify();
    if (!GetParam().stop_during_stall) {
        // The hint must go once the service answers again, before the recording ends.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (session.network->states().size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        session.stop(3);
    }
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, outcome(true, 9, std::nullopt));
    ASSERT_EQ(audio.size(), static_cast<std::size_t>(chunk_count));
    for (int i = 0; i < chunk_count; ++i)
        ASSERT_EQ(audio[static_cast<std::size_t>(i)], chunk(i)) << "chunk " << i;
    EXPECT_EQ(end_message, end_text(3));
    using recording::NetworkState;
    const auto states = session.network->states();
    ASSERT_GE(states.size(), 1u);
    EXPECT_EQ(states[0], NetworkState::Stalled);
    if (!GetParam().stop_during_stall) {
        EXPECT_EQ(states, (std::vector{NetworkState::Stalled, NetworkState::Answering}));
    }
}

INSTANTIATE_TEST_SUITE_P(Session, StallTest,
                         testing::Values(StallCase{"WhileStreaming", false},
                                         StallCase{"StopDuringTheStall", true}),
                         [](const auto& test_info) { return test_info.param.name; });

TEST(SessionCancel, BeforeConnectingNeverContactsTheService) {
    ScriptedServer server([](Peer&, int) { ADD_FAILURE() << "no connection expected"; });
    recording::upload::LiveFeed feed;
    std::stop_source cancel;
    cancel.request_stop();
    recording::upload::UploadParams params;
    params.feed = feed.take_reader();
    params.ws_url = server.url();
    params.cancel = cancel.get_token();
    const SessionResult result =
        recording::upload::run_upload_session(std::move(params), test_settings());
    check(result, outcome(false, std::nullopt, "录音已取消"));
    EXPECT_EQ(server.connections(), 0);
    // The session released its reader: what the journal thread pushes now goes nowhere.
    EXPECT_TRUE(feed.reader_released());
}

// A proxy finder that gives the same answer for every address and remembers what it was
// asked.
struct ProxyAnswer {
    std::vector<std::string> proxies;
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    ProxyAnswer(std::string proxy) : proxies{std::move(proxy)} {}
    ProxyAnswer(std::vector<std::string> answer) : proxies(std::move(answer)) {}
    recording::upload::ProxyFinder finder() const {
        return [proxies = proxies,
                asked = asked](std::string_view url) -> support::Result<std::vector<std::string>> {
            asked->emplace_back(url);
            return proxies;
        };
    }
};

std::string socks5_bytes(std::initializer_list<int> values) {
    std::string result;
    for (const int value : values) result += static_cast<char>(value);
    return result;
}

// The service's host never resolves: only the proxy can reach it.
const std::string behind_proxy_url = "ws://clinic.invalid:18080/emr/realtime/7?access_token=secret";

TEST(SessionProxy, ReachesTheServiceThroughAnHttpOrSocksTunnel) {
    struct Route {
        std::string scheme;
        std::string credentials;
        std::function<std::string(Peer&)> open_tunnel;  // Gives what the proxy was asked.
    };
    const std::vector<Route> routes = {
        {"http", "nurse:s%40cret@",
         [](Peer& peer) {
             const std::string request = peer.read_request();
             peer.write_raw("HTTP/1.1 200 Connection established\r\n\r\n");
             return request;
         }},
        {"socks5", "",
         [](Peer& peer) {
             EXPECT_EQ(peer.read_bytes(3), socks5_bytes({5, 1, 0}));
             peer.write_raw(socks5_bytes({5, 0}));
             std::string request = peer.read_bytes(5 + 14 + 2);
             peer.write_raw(socks5_bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39}));
             return request;
         }},
    };
    for (const auto& route : routes) {
        std::string tunnel_request;
        std::string upgrade_request;
        ScriptedServer proxy([&](Peer& peer, int) {
            tunnel_request = route.open_tunnel(peer);
            upgrade_request = peer.read_request();
            confirm_session(peer, upgrade_request);
        });
        ProxyAnswer finder{route.scheme + "://" + route.credentials +
                           "127.0.0.1:" + std::to_string(proxy.port())};
        auto settings = test_settings();
        settings.proxies = finder.finder();
        RunningSession session = start_session(behind_proxy_url, settings, {}, 5);
        const auto result = session.finish();
        ASSERT_TRUE(result.has_value());
        check(*result, outcome(true, 77, std::nullopt));
        EXPECT_EQ(*finder.asked, std::vector<std::string>{"ws://clinic.invalid:18080"})
            << route.scheme;
        if (route.scheme == "http")
            EXPECT_EQ(tunnel_request,
                      "CONNECT clinic.invalid:18080 HTTP/1.1\r\nHost: clinic.invalid:18080\r\n"
                      "Proxy-Authorization: Basic bnVyc2U6c0BjcmV0\r\n\r\n");
        else
            EXPECT_EQ(tunnel_request, socks5_bytes({5, 1, 0, 3, 14}) + "clinic.invalid" +
                                          socks5_bytes({0x46, 0xa0}));
        // Inside the tunnel the service sees the request it would see directly.
        EXPECT_TRUE(upgrade_request.starts_with(
            "GET /emr/realtime/7?access_token=secret HTTP/1.1\r\nHost: clinic.invalid:18080\r\n"))
            << upgrade_request;
    }
}

TEST(SessionProxy, ARedirectGoesThroughTheSameProxy) {
    std::vector<std::string> tunnels;
    ScriptedServer proxy([&](Peer& peer, int index) {
        tunnels.push_back(peer.read_request());
        peer.write_raw("HTTP/1.1 200 Connection established\r\n\r\n");
        const std::string request = peer.read_request();
        if (index == 0) {
            peer.write_raw(
                "HTTP/1.1 302 Found\r\nLocation: ws://moved.invalid:9000/emr/realtime/7"
                "?access_token=secret\r\nContent-Length: 0\r\n\r\n");
            peer.expect_eof();
            return;
        }
        confirm_session(peer, request);
    });
    ProxyAnswer finder{"http://127.0.0.1:" + std::to_string(proxy.port())};
    auto settings = test_settings();
    settings.proxies = finder.finder();
    RunningSession session = start_session(behind_proxy_url, settings, {}, 5);
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, outcome(true, 77, std::nullopt));
    ASSERT_EQ(tunnels.size(), 2u);
    EXPECT_TRUE(tunnels[0].starts_with("CONNECT clinic.invalid:18080 ")) << tunnels[0];
    EXPECT_TRUE(tunnels[1].starts_with("CONNECT moved.invalid:9000 ")) << tunnels[1];
}

TEST(SessionProxy, DirectWhenTheSettingsSaySo) {
    ScriptedServer server([&](Peer& peer, int) { confirm_session(peer, peer.read_request()); });
    ProxyAnswer finder{"direct://"};
    auto settings = test_settings();
    settings.proxies = finder.finder();
    RunningSession session = start_session(server.url(), settings, {}, 5);
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, outcome(true, 77, std::nullopt));
    EXPECT_EQ(finder.asked->size(), 1u);
}

// The settings learn where the session goes, not what it carries: path, query (the login
// token) and user information stay out of the question.
TEST(SessionProxy, TheSettingsAreAskedForSchemeHostAndPortAlone) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {behind_proxy_url, "ws://clinic.invalid:18080"},
        {"wss://clinic.invalid/emr/realtime/7?access_token=secret#x", "wss://clinic.invalid:443"},
        {"ws://nurse:pw@[::1]/emr?access_token=secret", "ws://[::1]:80"},
        {"WSS://Clinic.Invalid:8443?access_token=secret", "wss://Clinic.Invalid:8443"},
    };
    for (const auto& [url, question] : cases) {
        auto asked = std::make_shared<std::vector<std::string>>();
        auto settings = test_settings();
        settings.proxies =
            [asked](std::string_view text) -> support::Result<std::vector<std::string>> {
            asked->emplace_back(text);
            return support::make_error("代理服务器设置无法读取: none here");
        };
        RunningSession session = start_session(url, settings, {}, 5);
        const auto result = session.finish();
        ASSERT_TRUE(result.has_value());
        check(*result, error_text("代理服务器设置无法读取: none here"));
        EXPECT_EQ(*asked, std::vector<std::string>{question}) << url;
    }
}

// The settings' answers are tried in their order until one carries the connection; when none
// does, the failure is the last one's.
TEST(SessionProxy, TriesEachAnswerInTurn) {
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(unused_port());
    std::string tunnel_request;
    ScriptedServer proxy([&](Peer& peer, int) {
        tunnel_request = peer.read_request();
        peer.write_raw("HTTP/1.1 200 Connection established\r\n\r\n");
        confirm_session(peer, peer.read_request());
    });
    ScriptedServer refusing_proxy([&](Peer& peer, int) {
        peer.read_request();
        peer.write_raw("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        peer.expect_eof();
    });
    ScriptedServer service([&](Peer& peer, int) { confirm_session(peer, peer.read_request()); });
    const std::string working_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string refusing = "http://127.0.0.1:" + std::to_string(refusing_proxy.port());
    struct Case {
        std::string name;
        std::vector<std::string> answer;
        std::string url;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"a dead proxy, then a working one",
         {dead_proxy, working_proxy},
         behind_proxy_url,
         outcome(true, 77, std::nullopt)},
        {"a refusing proxy, then a working one",
         {refusing, working_proxy},
         behind_proxy_url,
         outcome(true, 77, std::nullopt)},
        {"a dead proxy, then direct",
         {dead_proxy, "direct://"},
         service.url(),
         outcome(true, 77, std::nullopt)},
        {"a working proxy, then a dead one",
         {working_proxy, dead_proxy},
         behind_proxy_url,
         outcome(true, 77, std::nullopt)},
        {"a refusing proxy, then a dead one",
         {refusing, dead_proxy},
         behind_proxy_url,
         error_text("无法连接代理服务器: " + dead_proxy)},
        {"a dead proxy, then a refusing one",
         {dead_proxy, refusing},
         behind_proxy_url,
         error_text("代理服务器拒绝连接: 403 Forbidden")},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        ProxyAnswer finder{test_case.answer};
        auto settings = test_settings();
        settings.proxies = finder.finder();
        RunningSession session = start_session(test_case.url, settings, {}, 5);
        const auto result = session.finish();
        ASSERT_TRUE(result.has_value());
        check(*result, test_case.expected);
    }
    EXPECT_EQ(proxy.connections(), 3);
    EXPECT_EQ(service.connections(), 1);
    EXPECT_TRUE(tunnel_request.starts_with("CONNECT clinic.invalid:18080 ")) << tunnel_request;
}

// A proxy that cannot be used ends the connect with a text that names the proxy's answer and
// shows neither the login token nor the proxy's password.
TEST(SessionProxy, FailuresNameTheProxyButNoSecret) {
    const std::uint16_t nothing_listens = unused_port();
    struct Case {
        std::string name;
        std::function<void(Peer&)> proxy;  // Empty: the finder names a port where none listens.
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"refused",
         [](Peer& peer) {
             peer.read_request();
             peer.write_raw(
                 "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                 "realm=\"clinic\"\r\nContent-Length: 0\r\n\r\n");
             peer.expect_eof();
         },
         error_text("代理服务器拒绝连接: 407 Proxy Authentication Required")},
        {"bad gateway",
         [](Peer& peer) {
             peer.read_request();
             peer.write_raw("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
             peer.expect_eof();
         },
         error_text("代理服务器拒绝连接: 502 Bad Gateway")},
        {"tunnel closed",
         [](Peer& peer) {
             peer.read_request();
             peer.close();
         },
         error_text("代理服务器拒绝连接: 连接在应答前被关闭")},
        {"unreachable",
         {},
         error_text("无法连接代理服务器: http://127.0.0.1:" + std::to_string(nothing_listens))},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::optional<ScriptedServer> proxy;
        if (test_case.proxy) proxy.emplace([&](Peer& peer, int) { test_case.proxy(peer); });
        const std::uint16_t port = proxy ? proxy->port() : nothing_listens;
        ProxyAnswer finder{"http://nurse:hunter2@127.0.0.1:" + std::to_string(port)};
        auto settings = test_settings();
        settings.proxies = finder.finder();
        RunningSession session = start_session(behind_proxy_url, settings, {}, 5);
        const auto result = session.finish();
        ASSERT_TRUE(result.has_value());
        check(*result, test_case.expected);
    }

    // The settings themselves cannot be read: their text is handed on.
    auto settings = test_settings();
    settings.proxies = [](std::string_view) -> support::Result<std::vector<std::string>> {
        return support::make_error("代理服务器设置无法读取: no resolver");
    };
    RunningSession session = start_session(behind_proxy_url, settings, {}, 5);
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, error_text("代理服务器设置无法读取: no resolver"));
}

}  // namespace
}  // namespace session_test

namespace session_test {
namespace {

// A feed that hands out a kept recording's chunks, then its end, and counts what the session
// asks of it.
class CountingFeed final : public recording::upload::AudioFeed {
public:
    CountingFeed(std::unique_ptr<recording::upload::AudioFeed> inner,
                 std::optional<std::uint64_t> total_bytes = std::nullopt)
        : m_inner(std::move(inner)), m_total_bytes(total_bytes) {}

    recording::upload::FeedRead read() override {
        ++reads;
        return m_inner->read();
    }
    void set_waker(std::function<void()> waker) override {
        if (waker) ++wakers_set;
        m_inner->set_waker(std::move(waker));
    }
    std::optional<std::uint64_t> total_bytes() const override { return m_total_bytes; }

    std::atomic<int> reads{0};
    std::atomic<int> wakers_set{0};

private:
    std::unique_ptr<recording::upload::AudioFeed> m_inner;
    std::optional<std::uint64_t> m_total_bytes;
};

std::string sized_chunk(int index, std::size_t bytes) {
    std::string chunk = chunk_name(index);
    chunk.resize(bytes, '.');
    return chunk;
}

// Nothing polls the feed: over a long quiet spell it is not read at all, and a chunk pushed
// afterwards goes out because the feed's waker woke the session.
TEST(SessionFeed, IsReadWhenItWakesTheSessionNotOnATimer) {
    Signal ready;
    Signal quiet_over;
    ScriptedServer server([&](Peer& peer, int) {
        handshake_and_start(peer);
        peer.send_text(R"({"type":"ready"})");
        sync_with_session(peer);
        ready.notify();
        ASSERT_TRUE(quiet_over.wait());
        expect_binary(peer, "after the quiet");
        expect_text(peer, end_text(2));
        confirm_and_expect_close(peer, R"({"type":"end","recording_saved":true,"recording_id":2})");
    });
    CountingFeed* counting = nullptr;
    RunningSession session =
        start_session(server.url(), test_settings(), {}, std::nullopt,
                      [&](recording::upload::UploadParams& params) {
                          auto feed = std::make_unique<CountingFeed>(std::move(params.feed));
                          counting = feed.get();
                          params.feed = std::move(feed);
                      });
    ASSERT_TRUE(ready.wait());
    const int reads_before = counting->reads;
    std::this_thread::sleep_for(1s);
    // A session that looked every 50 ms would have read about twenty times.
    EXPECT_LE(counting->reads - reads_before, 1);
    EXPECT_EQ(counting->wakers_set, 1);
    session.offer("after the quiet");
    quiet_over.notify();
    session.stop(2);
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, outcome(true, 2, std::nullopt));
    EXPECT_TRUE(recording::upload::service_confirmed(*result));
}

// A kept recording goes no faster than the pace allows, counted from its first frame, and
// its progress is reported up to the whole.
TEST(SessionFeed, PacedAudioStaysWithinItsRateAndReportsProgress) {
    constexpr int chunk_count = 20;
    constexpr std::size_t chunk_bytes = 16'000;  // Half a second of audio each.
    constexpr double pace = 8;
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> arrivals;
    ScriptedServer server([&](Peer& peer, int) {
        handshake_and_start(peer);
        peer.send_text(R"({"type":"ready"})");
        for (int i = 0; i < chunk_count; ++i) {
            expect_binary(peer, sized_chunk(i, chunk_bytes));
            arrivals.push_back(Clock::now());
        }
        expect_text(peer, end_text(10));
        confirm_and_expect_close(peer, R"({"type":"end","recording_saved":true,"recording_id":3})");
    });
    std::vector<std::string> chunks;
    for (int i = 0; i < chunk_count; ++i) chunks.push_back(sized_chunk(i, chunk_bytes));
    auto reports = std::make_shared<std::vector<recording::upload::UploadProgress>>();
    RunningSession session = start_session(
        server.url(), test_settings(), chunks, 10, [&](recording::upload::UploadParams& params) {
            params.pace = pace;
            params.feed =
                std::make_unique<CountingFeed>(std::move(params.feed), chunk_count * chunk_bytes);
            params.on_progress = [reports](const auto& progress) { reports->push_back(progress); };
        });
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, outcome(true, 3, std::nullopt));
    ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(chunk_count));
    // The bytes before each frame were due by its arrival, give or take a chunk and a
    // scheduling delay.
    const double bytes_per_second = pace * 32'000;
    for (int i = 1; i < chunk_count; ++i) {
        const double seconds =
            std::chrono::duration<double>(arrivals[static_cast<std::size_t>(i)] - arrivals[0])
                .count();
        EXPECT_LE(static_cast<double>(i - 1) * chunk_bytes, bytes_per_second * seconds)
            << "frame " << i << " after " << seconds << " s";
    }
    ASSERT_FALSE(reports->empty());
    for (std::size_t i = 1; i < reports->size(); ++i)
        EXPECT_GT((*reports)[i].bytes_sent, (*reports)[i - 1].bytes_sent);
    EXPECT_EQ(reports->back().bytes_sent, chunk_count * chunk_bytes);
    EXPECT_EQ(reports->back().total_bytes, chunk_count * chunk_bytes);
}

// The recording stops while the service takes nothing and answers nothing: the session waits
// the stop's wait for the path, then ends without a confirmation, for the caller to keep
// the recording.
TEST(SessionFeed, AStopWhileTheServiceIsSilentWaitsTheStopWaitThenEndsUnconfirmed) {
    Signal ready;
    Signal done;
    ScriptedServer server([&](Peer& peer, int) {
        handshake_and_start(peer);
        peer.set_receive_buffer(4096);
        peer.send_text(R"({"type":"ready"})");
        sync_with_session(peer);
        ready.notify();
        // Reads and answers nothing more until the test has the session's result.
        done.wait(30s);
    });
    SessionSettings settings = test_settings();
    settings.liveness = {200ms, 500ms, 60s};
    RunningSession session =
        start_session(server.url(), settings, {}, std::nullopt,
                      [](recording::upload::UploadParams& params) { params.stop_wait = 1s; });
    ASSERT_TRUE(ready.wait());
    for (int i = 0; i < 64; ++i) session.offer(sized_chunk(i, 64 * 1024));
    session.stop(5);
    // Well before the silence limit, and well after the stop's wait.
    const auto result = session.finish(15s);
    done.notify();
    ASSERT_TRUE(result.has_value());
    check(*result, outcome(false, std::nullopt, recording::upload::network_lost_text));
    EXPECT_FALSE(recording::upload::service_confirmed(*result));
    EXPECT_EQ(session.network->states(), std::vector{recording::NetworkState::Stalled});
}

// A feed that cannot go on (a damaged kept recording) ends the upload without its end
// message: the service must not take the recording for whole.
TEST(SessionFeed, AFailedFeedEndsWithoutTheEndMessage) {
    Signal sent;
    ScriptedServer server([&](Peer& peer, int) {
        handshake_and_start(peer);
        peer.send_text(R"({"type":"ready"})");
        expect_binary(peer, "first");
        sent.notify();
        expect_close(peer);
        peer.expect_eof();
    });
    RunningSession session = start_session(server.url(), test_settings(), {"first"});
    ASSERT_TRUE(sent.wait());
    session.feed.fail("录音文件已损坏");
    session.feed.push(recording::AudioChunk{1, 2});
    const auto result = session.finish();
    ASSERT_TRUE(result.has_value());
    check(*result, outcome(false, std::nullopt, "录音文件已损坏"));
}

}  // namespace
}  // namespace session_test
