// The rule that tells a quiet service from a gone one, driven by hand-set times.
#include "recording/websocket/liveness_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using recording::websocket::ConnectionProgress;
using recording::websocket::LivenessCheck;
using recording::websocket::LivenessWatch;
using Verdict = LivenessWatch::Verdict;
using namespace std::chrono_literals;

// The three durations line up with what the cases expect: a ping is asked for after 1 s with
// nothing heard, a stall is reported at 5 s, and Gone comes at 180 s without a byte.
const LivenessCheck check{1s, 5s, 180s};

// One update: the time since the watch began, the connection's counters, and what the watch
// must answer and report.
struct Step {
    // This is an offset from the watch's start, not an absolute time. One watch carries its state
    // through all of a case's steps, so the steps must stay in order.
    std::chrono::milliseconds at;
    // The cases treat the first counter as bytes heard, the second as writes that went out, and
    // the flag as something waiting to be written.
    ConnectionProgress progress;
    Verdict verdict;
    bool stalled;
};

struct WatchCase {
    std::string name;
    std::vector<Step> steps;
};

// In the first case the 1 s ping comes once per quiet spell: at 2 s no second ping is asked for,
// and a byte at 2100 ms restarts the clock, so the next ping is due at 3100 ms. In the last case,
// writes going out at 179999 ms do not keep Gone away at 180 s.
std::vector<WatchCase> watch_cases() {
    return {
        {"QuietServiceIsPingedOnceAndAnsweringResetsIt",
         {{999ms, {0, 0, false}, Verdict::Answering, false},
          {1s, {0, 0, false}, Verdict::SendPing, false},
          {2s, {0, 0, false}, Verdict::Answering, false},
          {2100ms, {6, 0, false}, Verdict::Answering, false},
          {3100ms, {6, 0, false}, Verdict::SendPing, false}}},
        {"NothingHeardForFiveSecondsIsAStallUntilAByteComes",
         {{1s, {0, 0, false}, Verdict::SendPing, false},
          {4999ms, {0, 0, false}, Verdict::Answering, false},
          {5s, {0, 0, false}, Verdict::Answering, true},
          {60s, {0, 0, false}, Verdict::Answering, true},
          {61s, {2, 0, false}, Verdict::Answering, false}}},
        {"WritesNotGoingOutAreAStallThoughTheServiceTalks",
         {{1s, {10, 100, true}, Verdict::Answering, false},
          {5900ms, {20, 100, true}, Verdict::Answering, false},
          {6s, {30, 100, true}, Verdict::Answering, true},
          {6100ms, {40, 200, true}, Verdict::Answering, false}}},
        {"TimeWithNothingToWriteIsNoStall",
         {{1s, {10, 100, false}, Verdict::Answering, false},
          {30s, {11, 100, false}, Verdict::Answering, false},
          // Waiting starts when something is queued, not when the last write went out.
          {32s, {12, 100, true}, Verdict::Answering, false},
          {36900ms, {13, 100, true}, Verdict::Answering, false},
          {37s, {14, 100, true}, Verdict::Answering, true}}},
        {"ThreeMinutesWithoutAByteAreTheEnd",
         {{1s, {0, 0, true}, Verdict::SendPing, false},
          {179999ms, {0, 5000, true}, Verdict::Answering, true},
          {180s, {0, 5000, true}, Verdict::Gone, true}}},
    };
}

class LivenessWatchTest : public testing::TestWithParam<WatchCase> {};

TEST_P(LivenessWatchTest, JudgesEachUpdate) {
    // The watch is built at this start with zero counters and nothing queued, so every case opens
    // on a silent, idle connection.
    const auto start = LivenessWatch::Clock::time_point{} + 1000s;
    LivenessWatch watch(check, start, ConnectionProgress{0, 0, false});
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(testing::Message() << "at " << step.at.count() << " ms");
        EXPECT_EQ(watch.update(step.progress, start + step.at), step.verdict);
        EXPECT_EQ(watch.stalled(), step.stalled);
    }
}

// Each case's name becomes its test name, so names must stay free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Liveness, LivenessWatchTest, testing::ValuesIn(watch_cases()),
                         [](const auto& test_info) { return test_info.param.name; });

}  // namespace
