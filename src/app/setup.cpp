#include "app/setup.hpp"

#include "recording/recording_commands.hpp"
#include "support/fatal.hpp"

namespace app {
namespace {

// Window operations here are requests: a failure changes nothing for the user, so it is
// dropped and the next operation still runs.
void show_main_window(shell::AppHandle& app) {
    shell::Window* window = app.window(main_window_label);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

}  // namespace

support::Status setup_app(shell::AppHandle& app) {
    app.state().manage<recording::RecordingState>();

    if (shell::Window* window = app.window(main_window_label)) {
        (void)window->set_always_on_top(shell::Toggle::On);
        (void)window->set_shadow(shell::Toggle::Off);
        (void)window->show();
        (void)window->set_focus();
    }

    shell::TrayIconSpec tray;
    tray.menu = {{std::string(show_menu_id), "显示录音器", true},
                 {std::string(quit_menu_id), "退出", true}};
    tray.left_click_menu = shell::LeftClickMenu::Off;
    tray.on_menu_event = &handle_tray_menu_event;
    const config::RgbaImage* icon = app.default_window_icon();
    if (!icon) support::fatal("missing default window icon");
    tray.image = *icon;
    return app.create_tray_icon(std::move(tray));
}

void handle_tray_menu_event(shell::AppHandle& app, std::string_view id) {
    if (id == show_menu_id) {
        show_main_window(app);
    } else if (id == quit_menu_id) {
        app.exit(0);
    }
}

bool finish_pending_stop_first(shell::AppHandle& app, shell::Task proceed) {
    auto* state = app.state().try_get<recording::RecordingState>();
    if (!state) return false;
    // Answered like the page's own stop, with whatever outcome: the exit follows either way.
    shell::Responder on_outcome(
        [proceed = std::move(proceed)](bool, const std::string&) { proceed(); });
    return recording::join_pending_stop(*state, on_outcome);
}

void handle_second_instance(shell::AppHandle& app, const std::vector<std::string>&,
                            const std::string&) {
    show_main_window(app);
}

}  // namespace app
