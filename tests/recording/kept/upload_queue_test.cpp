#include "recording/kept/upload_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace recording::kept {
namespace {

using namespace std::chrono_literals;

const Account doctor{"https://clinic.test/api/v1", 7};

KeptRecording kept(const std::string& id, std::int64_t started_at_ms, Account account = doctor) {
    return KeptRecording{id, std::move(account), started_at_ms, 60, "request-" + id};
}

class UploadQueueRules : public testing::Test {
protected:
    UploadQueueRules() { queue.set_account(doctor); }

    void advance(std::chrono::nanoseconds by) { now += by.count(); }

    std::vector<std::string> listed() const {
        std::vector<std::string> ids;
        for (const KeptView& view : queue.view()) ids.push_back(view.recording.id);
        return ids;
    }

    MonotonicNanoseconds now = std::chrono::nanoseconds(1000s).count();
    UploadQueue queue{[this] { return now; }};
};

TEST_F(UploadQueueRules, OffersTheOldestFirstAndOneAtATime) {
    queue.add(kept("b", 2000));
    queue.add(kept("c", 3000));
    queue.add(kept("a", 1000));
    EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(queue.due(), "a");
    EXPECT_TRUE(queue.view()[0].due);
    EXPECT_FALSE(queue.view()[1].due);

    ASSERT_TRUE(queue.begin("a", UploadRequest::Due));
    EXPECT_EQ(queue.due(), std::nullopt);
    EXPECT_EQ(queue.begin("b", UploadRequest::Now).error_text(), "正在上传其他录音");
    queue.progress("a", 42);
    EXPECT_EQ(queue.view()[0].state, KeptState::Uploading);
    EXPECT_EQ(queue.view()[0].progress, 42);

    queue.end("a", UploadEnding::Confirmed, "");
    EXPECT_EQ(listed(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(queue.due(), "b");
}

TEST_F(UploadQueueRules, NothingStartsWhileARecordingRuns) {
    queue.add(kept("a", 1000));
    queue.set_recording_running(true);
    EXPECT_EQ(queue.due(), std::nullopt);
    EXPECT_EQ(queue.begin("a", UploadRequest::Now).error_text(), "录音进行中，稍后再上传");
    queue.set_recording_running(false);
    EXPECT_EQ(queue.due(), "a");
}

// Another employee's recordings, or the same employee's on another service, are neither
// listed nor offered nor uploaded; nothing at all while nobody is logged in.
TEST_F(UploadQueueRules, OnlyTheLoggedInAccountsRecordingsAreTouched) {
    queue.add(kept("other-employee", 1000, Account{doctor.api_base, 8}));
    queue.add(kept("other-service", 1500, Account{"https://other.test/api/v1", 7}));
    queue.add(kept("mine", 2000));
    EXPECT_EQ(listed(), std::vector<std::string>{"mine"});
    EXPECT_EQ(queue.due(), "mine");
    EXPECT_EQ(queue.begin("other-employee", UploadRequest::Now).error_text(), "没有这条录音");

    queue.set_account(std::nullopt);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(queue.due(), std::nullopt);

    queue.set_account(Account{doctor.api_base, 8});
    EXPECT_EQ(listed(), std::vector<std::string>{"other-employee"});
    EXPECT_EQ(queue.due(), "other-employee");
}

// After each failed try the next one waits 30 s, 1, 2, 5 min, then every 10 min; the
// recording stays listed as failed, with its reason.
TEST_F(UploadQueueRules, AFailedTryWaitsLongerEachTime) {
    queue.add(kept("a", 1000));
    const std::chrono::seconds expected_waits[] = {30s, 60s, 120s, 300s, 600s, 600s};
    for (const auto wait : expected_waits) {
        ASSERT_EQ(queue.due(), "a");
        ASSERT_TRUE(queue.begin("a", UploadRequest::Due));
        queue.end("a", UploadEnding::Failed, "HTTP error: 503 Service Unavailable");
        EXPECT_EQ(queue.view()[0].state, KeptState::Failed);
        EXPECT_EQ(queue.view()[0].reason, "HTTP error: 503 Service Unavailable");
        advance(wait - 1s);
        EXPECT_EQ(queue.due(), std::nullopt) << wait.count();
        advance(1s);
    }
    // The page's own failure to create a session counts as a try as well.
    ASSERT_EQ(queue.due(), "a");
    queue.creation_failed("a", "网络错误");
    advance(599s);
    EXPECT_EQ(queue.due(), std::nullopt);
    EXPECT_EQ(queue.view()[0].reason, "网络错误");
}

// A recording waiting out its back-off does not hold up a younger one.
TEST_F(UploadQueueRules, ARecordingInItsWaitLetsTheNextOneGo) {
    queue.add(kept("a", 1000));
    queue.add(kept("b", 2000));
    ASSERT_TRUE(queue.begin("a", UploadRequest::Due));
    queue.end("a", UploadEnding::Failed, "refused");
    EXPECT_EQ(queue.due(), "b");
    advance(30s);
    EXPECT_EQ(queue.due(), "a");
}

// "立即上传": the clinician's request starts now, and the waits begin again from 30 s.
TEST_F(UploadQueueRules, UploadNowIgnoresAndResetsTheWait) {
    queue.add(kept("a", 1000));
    for (int attempt = 0; attempt < 4; ++attempt) {
        ASSERT_TRUE(queue.begin("a", UploadRequest::Now));
        queue.end("a", UploadEnding::Failed, "refused");
    }
    EXPECT_EQ(queue.due(), std::nullopt);
    ASSERT_TRUE(queue.begin("a", UploadRequest::Now));
    queue.end("a", UploadEnding::Failed, "refused");
    advance(30s);
    EXPECT_EQ(queue.due(), "a");
}

// A new listing (after start-up recovery, or a deletion elsewhere) keeps what the queue knew
// of the recordings still there, and the same client request id goes with every attempt.
TEST_F(UploadQueueRules, ANewListingKeepsTheAttemptsOfKnownRecordings) {
    queue.add(kept("a", 1000));
    ASSERT_TRUE(queue.begin("a", UploadRequest::Due));
    queue.end("a", UploadEnding::Failed, "refused");
    queue.set_recordings({kept("b", 2000), kept("a", 1000)});
    const auto views = queue.view();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].recording.id, "a");
    EXPECT_EQ(views[0].state, KeptState::Failed);
    EXPECT_EQ(views[0].recording.client_request_id, "request-a");
    EXPECT_EQ(queue.due(), "b");

    queue.set_recordings({kept("b", 2000)});
    EXPECT_FALSE(queue.contains("a"));
}

// An upload called off because a recording starts is not a failed try.
TEST_F(UploadQueueRules, AnUploadCalledOffIsNoFailure) {
    queue.add(kept("a", 1000));
    ASSERT_TRUE(queue.begin("a", UploadRequest::Due));
    queue.call_off("a");
    EXPECT_EQ(queue.view()[0].state, KeptState::Waiting);
    EXPECT_EQ(queue.due(), "a");
}

}  // namespace
}  // namespace recording::kept
