#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/application.hpp"

namespace app {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view show_menu_id = "show";
inline constexpr std::string_view quit_menu_id = "quit";

// Runs once when the event loop starts: registers the recording state, prepares the main
// window and puts the tray icon with its menu into the notification area.
support::Status setup_app(shell::AppHandle& app);

// `show` brings the main window forward, `quit` ends the application; any other id, even one
// that differs only in case or by a blank, does nothing.
void handle_tray_menu_event(shell::AppHandle& app, std::string_view id);

// Quit, a closed window or a termination signal while a stop waits for its session: the exit
// waits for that stop's outcome, so the recording is saved. Gives true when it waits;
// `proceed` then runs once the session has ended. A recording never stopped does not hold
// the exit.
bool finish_pending_stop_first(shell::AppHandle& app, shell::Task proceed);

// A later launch of the program brings the running window forward; its arguments are unused.
void handle_second_instance(shell::AppHandle& app, const std::vector<std::string>& arguments,
                            const std::string& working_directory);

}  // namespace app
