/*
 * Tests the application's setup and its tray, exit and second-instance handlers against FakeApp,
 * an AppHandle that records what they do: window calls land in a RecordedWindow, state in a real
 * ManagedState, and the tray spec and exit code in optionals. Each test builds a fresh FakeApp,
 * runs one handler and compares what was recorded with what is expected. The exit-guard test runs
 * setup_app first, because the recording state it fills in exists only once setup has registered
 * it. The death test expects setup to end the process when the app has no default icon.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "recorded_window.hpp"
#include "recording/recording_commands.hpp"

namespace app {
namespace {

// window() finds only the exact label "main", and only while has_window is true, so a test can
// take the window away. create_tray_icon keeps the whole spec, so a test can read its menu and
// call its menu handler.
class FakeApp : public shell::AppHandle {
public:
    shell::Window* window(std::string_view label) override {
        return has_window && label == "main" ? &main_window : nullptr;
    }
    shell::ManagedState& state() override { return managed; }
    const config::RgbaImage* default_window_icon() const override { return &icon; }
    support::Status create_tray_icon(shell::TrayIconSpec spec) override {
        tray = std::move(spec);
        return {};
    }
    void exit(int code) override { exit_code = code; }

    shell::RecordedWindow main_window;
    bool has_window = true;
    shell::ManagedState managed;
    // A 1×1 image with four RGBA bytes, so the tray image can be checked byte for byte against it.
    config::RgbaImage icon{1, 1, {1, 2, 3, 4}};
    std::optional<shell::TrayIconSpec> tray;
    std::optional<int> exit_code;
};

// name becomes the test's suffix; window_calls and exit_code are what handling id must leave
// behind.
struct MenuCase {
    const char* name;
    const char* id;
    std::vector<std::string> window_calls;
    std::optional<int> exit_code;
};

class TrayMenuHandler : public testing::TestWithParam<MenuCase> {};

// A fresh FakeApp for each id, so calls and exit codes never carry over from one case to the next.
TEST_P(TrayMenuHandler, MatchesIdsExactly) {
    FakeApp app;
    handle_tray_menu_event(app, GetParam().id);
    EXPECT_EQ(app.main_window.calls, GetParam().window_calls);
    EXPECT_EQ(app.exit_code, GetParam().exit_code);
}

// Only the exact ids "show" and "quit" act: "show" shows and then focuses, and "quit" exits with
// code 0. Different case, a trailing blank or newline, the empty id and the menu item's display
// text all leave the window untouched and the exit code unset.
INSTANTIATE_TEST_SUITE_P(Ids, TrayMenuHandler,
                         testing::Values(MenuCase{"show", "show", {"show", "focus"}, std::nullopt},
                                         MenuCase{"quit", "quit", {}, 0},
                                         MenuCase{"capital_show", "Show", {}, std::nullopt},
                                         MenuCase{"upper_quit", "QUIT", {}, std::nullopt},
                                         MenuCase{"trailing_blank", "show ", {}, std::nullopt},
                                         MenuCase{"trailing_newline", "quit\n", {}, std::nullopt},
                                         MenuCase{"empty", "", {}, std::nullopt},
                                         MenuCase{"label_text", "显示录音器", {}, std::nullopt}),
                         [](const testing::TestParamInfo<MenuCase>& param_info) {
                             // The names use only letters and underscores, because gtest builds
                             // the test's name from them.
                             return std::string(param_info.param.name);
                         });

TEST(SetupApp, PreparesTheWindowRegistersStateAndBuildsTheTrayMenu) {
    FakeApp app;
    app.main_window.failure = "window operation failed";  // Dropped; the rest still runs.
    ASSERT_TRUE(setup_app(app).ok());

    // Every call fails, yet all four are recorded in order, so setup went on after each failure:
    // on top, no shadow, then shown and focused.
    EXPECT_EQ(app.main_window.calls,
              (std::vector<std::string>{"top:on", "shadow:off", "show", "focus"}));
    EXPECT_NE(app.managed.try_get<recording::RecordingState>(), nullptr);
    ASSERT_TRUE(app.tray.has_value());
    ASSERT_EQ(app.tray->menu.size(), 2u);
    EXPECT_EQ(app.tray->menu[0].id, "show");
    EXPECT_EQ(app.tray->menu[0].text, "显示录音器");
    EXPECT_EQ(app.tray->menu[1].id, "quit");
    EXPECT_EQ(app.tray->menu[1].text, "退出");
    // Left click opens no menu, and the tray image carries the same RGBA bytes as the app's
    // default icon.
    EXPECT_EQ(app.tray->left_click_menu, shell::LeftClickMenu::Off);
    EXPECT_EQ(app.tray->image.rgba, app.icon.rgba);

    // The registered handler is the tray's: quit through it ends the application.
    app.tray->on_menu_event(app, "quit");
    EXPECT_EQ(app.exit_code, 0);
}

// Setup still succeeds with no "main" window: no window calls are made, but the tray is built.
TEST(SetupApp, WithoutAMainWindowStillBuildsTheTray) {
    FakeApp app;
    app.has_window = false;
    ASSERT_TRUE(setup_app(app).ok());
    EXPECT_TRUE(app.main_window.calls.empty());
    EXPECT_TRUE(app.tray.has_value());
}

// EXPECT_DEATH runs the block in a child process and matches the message against what that child
// writes to standard error.
TEST(SetupApp, EndsTheProcessWithoutADefaultIcon) {
    struct NoIconApp : FakeApp {
        const config::RgbaImage* default_window_icon() const override { return nullptr; }
    };
    EXPECT_DEATH(
        {
            NoIconApp app;
            (void)setup_app(app);
        },
        "missing default window icon");
}

// Stands in for a stop whose journal has not been left yet: no thread, so its end is
// simulated.
void hold_pending_stop(shell::ManagedState& managed, std::uint64_t number) {
    // Requires that setup_app has already registered RecordingState, since try_get gives null
    // before that.
    auto& state = *managed.try_get<recording::RecordingState>();
    recording::RecordingHandle handle;
    handle.number = number;
    state.stopping_recording.emplace(std::move(handle));
}

TEST(ExitGuard, WaitsOnlyForAPendingStopAndGoesOnOnceItHasEnded) {
    FakeApp app;
    int proceeded = 0;
    auto proceed = [&proceeded] { ++proceeded; };
    // Before setup there is no state; then an empty one: neither holds the exit.
    EXPECT_FALSE(finish_pending_stop_first(app, proceed));
    ASSERT_TRUE(setup_app(app).ok());
    EXPECT_FALSE(finish_pending_stop_first(app, proceed));
    EXPECT_EQ(proceeded, 0);

    // Session number 4 is now the one stopping, so the exit has to wait, and proceed is kept
    // rather than run.
    hold_pending_stop(app.managed, 4);
    EXPECT_TRUE(finish_pending_stop_first(app, proceed));
    EXPECT_EQ(proceeded, 0);
    // Another session's end changes nothing; this one's lets the exit go on, once.
    auto& state = *app.managed.try_get<recording::RecordingState>();
    // A finished journal for session 3 does not match the pending stop, so proceed still has not
    // run.
    recording::on_journal_finished(state, 3, recording::JournalLeft::Kept);
    EXPECT_EQ(proceeded, 0);
    // The matching number runs proceed exactly once and clears stopping_recording, so a later exit
    // is no longer held.
    recording::on_journal_finished(state, 4, recording::JournalLeft::Kept);
    EXPECT_EQ(proceeded, 1);
    EXPECT_FALSE(state.stopping_recording.has_value());
    EXPECT_FALSE(finish_pending_stop_first(app, proceed));
}

TEST(SecondInstance, ShowsAndFocusesTheWindowIgnoringArguments) {
    FakeApp app;
    // Arguments, including "quit", and the working directory are ignored: the window is only shown
    // and focused, and exit is never called.
    handle_second_instance(app, {"tessam-recorder", "quit"}, "/tmp");
    EXPECT_EQ(app.main_window.calls, (std::vector<std::string>{"show", "focus"}));
    EXPECT_FALSE(app.exit_code.has_value());
}

}  // namespace
}  // namespace app
