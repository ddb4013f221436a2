#include "shell/page_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace shell {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// A page whose process ends as soon as it is asked to, as the engine's does.
class FakePage final : public PageControls {
public:
    explicit FakePage(const SteadyTime& now) : m_now(now) {}

    void send_probe() override { ++probes; }
    void end_process() override {
        ++ends_asked;
        if (watch) watch->process_ended(ProcessEnd::EndedByApp);
    }
    void reload() override { reloads.push_back(m_now); }
    void draw_without_compositing() override { ++compositing_dropped; }

    PageWatch* watch = nullptr;
    int probes = 0;
    int ends_asked = 0;
    int compositing_dropped = 0;
    std::vector<SteadyTime> reloads;

private:
    const SteadyTime& m_now;
};

class PageWatchTest : public testing::Test {
protected:
    PageWatchTest() {
        page.watch = &watch;
        watch.loading_started();
        watch.load_finished();
    }

    // The event loop runs freely for `duration`, ticking every second.
    void run_for(std::chrono::seconds duration) {
        for (auto elapsed = 0s; elapsed < duration; elapsed += 1s) {
            now += 1s;
            watch.tick();
        }
    }

    // The event loop is held up for `duration`; the tick comes late, once.
    void stall_for(std::chrono::seconds duration) {
        now += duration;
        watch.tick();
    }

    // Runs until a probe is out, at most `limit`.
    void run_until_probe_out(std::chrono::seconds limit = 10s) {
        const int before = page.probes;
        for (auto elapsed = 0s; elapsed < limit && page.probes == before; elapsed += 1s) {
            run_for(1s);
        }
        ASSERT_GT(page.probes, before) << "no probe was sent";
    }

    // Seconds from the process's end until the watch reloads the page, ticking every second.
    double seconds_to_reload_after(ProcessEnd end) {
        const std::size_t before = page.reloads.size();
        const SteadyTime ended = now;
        watch.process_ended(end);
        for (auto elapsed = 0s; page.reloads.size() == before && elapsed < 60s; elapsed += 1s) {
            run_for(1s);
        }
        if (page.reloads.size() == before) return -1;
        return Seconds(page.reloads.back() - ended).count();
    }

    SteadyTime now{};
    FakePage page{now};
    PageWatch watch{page, [this] { return now; }};
};

TEST_F(PageWatchTest, AnsweringPageIsProbedAndKept) {
    for (int round = 0; round < 6; ++round) {
        run_until_probe_out();
        run_for(2s);
        watch.probe_answered();
    }
    EXPECT_EQ(page.probes, 6);
    EXPECT_EQ(page.ends_asked, 0);
}

TEST_F(PageWatchTest, PageStillLoadingIsNotProbed) {
    watch.process_ended(ProcessEnd::Crashed);
    ASSERT_EQ(page.reloads.size(), 1u);
    run_for(60s);
    EXPECT_EQ(page.probes, 0);
    EXPECT_EQ(page.ends_asked, 0);
    watch.load_finished();
    run_until_probe_out();
}

TEST_F(PageWatchTest, UnansweredProbeEndsTheProcessAfterTenSecondsAndReloads) {
    run_until_probe_out();
    run_for(9s);
    EXPECT_EQ(page.ends_asked, 0);
    run_for(1s);
    EXPECT_EQ(page.ends_asked, 1);
    // A first death: the page comes back at once.
    EXPECT_EQ(page.reloads.size(), 1u);
}

TEST_F(PageWatchTest, PageTheEngineSeesUnansweringIsEndedAfterTenSeconds) {
    watch.responsiveness_changed(Responsiveness::Unanswering);
    run_for(3s);
    // Answering again in time keeps it, and the count starts over.
    watch.responsiveness_changed(Responsiveness::Answering);
    watch.probe_answered();
    watch.responsiveness_changed(Responsiveness::Unanswering);
    run_for(9s);
    watch.probe_answered();
    EXPECT_EQ(page.ends_asked, 0);
    run_for(1s);
    EXPECT_EQ(page.ends_asked, 1);
}

// A stall of the event loop holds up the page's answer with it: the watch must not take the
// time of the stall for the page's.
struct StallCase {
    const char* name;
    Responsiveness seen_as;
    std::chrono::seconds out_before_stall;
    std::chrono::seconds stall;
};

class PageWatchStall : public PageWatchTest, public testing::WithParamInterface<StallCase> {};

TEST_P(PageWatchStall, AnswerThatWaitedBehindAStallKeepsThePage) {
    const StallCase& c = GetParam();
    run_until_probe_out();
    if (c.seen_as == Responsiveness::Unanswering) {
        watch.responsiveness_changed(Responsiveness::Unanswering);
    }
    run_for(c.out_before_stall);
    stall_for(c.stall);
    // The answers that waited in the loop come right after the late tick.
    watch.probe_answered();
    watch.responsiveness_changed(Responsiveness::Answering);
    EXPECT_EQ(page.ends_asked, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, PageWatchStall,
    testing::Values(StallCase{"ProbeOutTenSecondStall", Responsiveness::Answering, 0s, 10s},
                    StallCase{"ProbeOutMinuteStall", Responsiveness::Answering, 0s, 60s},
                    StallCase{"ProbeOutSixSecondsThenStall", Responsiveness::Answering, 6s, 15s},
                    StallCase{"EngineSawNoAnswerThenStall", Responsiveness::Unanswering, 3s, 20s}),
    [](const testing::TestParamInfo<StallCase>& param_info) { return param_info.param.name; });

TEST_F(PageWatchTest, StallDoesNotHideAPageThatStaysSilent) {
    run_until_probe_out();
    stall_for(30s);
    run_for(7s);
    EXPECT_EQ(page.ends_asked, 0);
    run_for(2s);
    EXPECT_EQ(page.ends_asked, 1);
}

struct EndCase {
    const char* name;
    ProcessEnd end;
    int compositing_dropped;
};

class PageWatchEnd : public PageWatchTest, public testing::WithParamInterface<EndCase> {};

TEST_P(PageWatchEnd, CompositingGoesOnlyAfterTheProcessDiedOfItself) {
    const EndCase& c = GetParam();
    watch.process_ended(c.end);
    EXPECT_EQ(page.compositing_dropped, c.compositing_dropped);
    EXPECT_EQ(page.reloads.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, PageWatchEnd,
                         testing::Values(EndCase{"Crashed", ProcessEnd::Crashed, 1},
                                         EndCase{"ExceededMemory", ProcessEnd::ExceededMemory, 1},
                                         EndCase{"EndedByApp", ProcessEnd::EndedByApp, 0}),
                         [](const testing::TestParamInfo<EndCase>& param_info) {
                             return param_info.param.name;
                         });

TEST_F(PageWatchTest, HungPageEndedByTheAppKeepsCompositing) {
    run_until_probe_out();
    run_for(10s);
    ASSERT_EQ(page.ends_asked, 1);
    EXPECT_EQ(page.compositing_dropped, 0);
}

TEST_F(PageWatchTest, RepeatedDeathsBackOffUpToThirtySeconds) {
    std::vector<double> waits;
    for (int death = 0; death < 8; ++death) {
        waits.push_back(seconds_to_reload_after(ProcessEnd::Crashed));
    }
    EXPECT_EQ(waits, (std::vector<double>{0, 1, 2, 4, 8, 16, 30, 30}));
}

TEST_F(PageWatchTest, HungPagesBackOffToo) {
    std::vector<double> waits;
    for (int death = 0; death < 3; ++death) {
        watch.load_finished();
        run_until_probe_out();
        run_for(9s);
        const std::size_t before = page.reloads.size();
        const SteadyTime ended = now + 1s;
        while (page.reloads.size() == before && now < ended + 60s) run_for(1s);
        ASSERT_EQ(page.ends_asked, death + 1);
        waits.push_back(Seconds(page.reloads.back() - ended).count());
    }
    EXPECT_EQ(waits, (std::vector<double>{0, 1, 2}));
}

struct RecoveryCase {
    const char* name;
    std::chrono::seconds up_before_death;
    double wait;
};

class PageWatchRecovery : public PageWatchTest, public testing::WithParamInterface<RecoveryCase> {};

TEST_P(PageWatchRecovery, PageThatStayedUpThirtySecondsIsReloadedAtOnce) {
    const RecoveryCase& c = GetParam();
    // Three quick deaths: the next wait would be 4 s.
    for (int death = 0; death < 3; ++death) {
        ASSERT_GE(seconds_to_reload_after(ProcessEnd::Crashed), 0);
    }
    run_for(c.up_before_death);
    EXPECT_EQ(seconds_to_reload_after(ProcessEnd::Crashed), c.wait);
}

INSTANTIATE_TEST_SUITE_P(
    Uptimes, PageWatchRecovery,
    testing::Values(RecoveryCase{"DiesAgainSoon", 5s, 4}, RecoveryCase{"UpJustUnder", 29s, 4},
                    RecoveryCase{"UpThirtySeconds", 30s, 0}, RecoveryCase{"UpAnHour", 3600s, 0}),
    [](const testing::TestParamInfo<RecoveryCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace shell
