#include <gtest/gtest.h>

#include <chrono>

#include "recording/upload/upload_session.hpp"

namespace {

using namespace std::chrono_literals;

// The loopback tests shorten the limits they wait for, so the values the recording thread
// runs with are pinned here, once.
TEST(SessionSettings, ProductionTimingAndLimits) {
    const auto settings = recording::upload::default_session_settings();
    EXPECT_EQ(settings.recording_limit, 3600s);
    EXPECT_EQ(settings.confirm_limit, 60s);
    EXPECT_EQ(settings.liveness.quiet_before_ping, 1s);
    EXPECT_EQ(settings.liveness.stall_after, 5s);
    EXPECT_EQ(settings.liveness.silence_limit, 180s);
    // The kernel must not end the connection before the silence rule does.
    EXPECT_GT(settings.client.unacknowledged_limit, settings.liveness.silence_limit);
    EXPECT_EQ(settings.client.retransmission_cap, 3s);
    const recording::upload::UploadParams upload;
    EXPECT_EQ(upload.stop_wait, 10s);
    EXPECT_EQ(upload.pace, 0.0);
}

}  // namespace
