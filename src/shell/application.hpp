#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/packaged_config.hpp"
#include "shell/invocation.hpp"
#include "shell/managed_state.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

namespace shell {

class AppHandle;

using SetupHook = std::function<support::Status(AppHandle&)>;
using SecondInstanceCallback = std::function<void(
    AppHandle&, const std::vector<std::string>& arguments, const std::string& working_directory)>;
using MenuEventHandler = std::function<void(AppHandle&, std::string_view id)>;

// Asked before the application exits, whether by AppHandle::exit, a termination signal or the
// closing of its last window. Gives true when something must finish first: the windows are
// then hidden at once, and the exit goes on when the guard calls `proceed`, on the
// event-loop thread.
using ExitGuard = std::function<bool(AppHandle&, Task proceed)>;

enum class LeftClickMenu { Off, On };

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayIconSpec {
    std::vector<MenuItem> menu;
    LeftClickMenu left_click_menu = LeftClickMenu::Off;
    MenuEventHandler on_menu_event;
    config::RgbaImage image;
};

// What the program's handlers may ask of the running application. Event-loop thread only.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual Window* window(std::string_view label) = 0;
    virtual ManagedState& state() = 0;
    virtual const config::RgbaImage* default_window_icon() const = 0;
    // The application keeps the icon and its menu until it exits.
    virtual support::Status create_tray_icon(TrayIconSpec spec) = 0;
    // Ends the event loop; the process then exits with `code`.
    virtual void exit(int code) = 0;
};

class ApplicationImpl;

// A built application: run it once from the process's first thread.
class Application {
public:
    explicit Application(std::unique_ptr<ApplicationImpl> impl);
    Application(Application&&) noexcept;
    Application& operator=(Application&&) noexcept;
    ~Application();

    // Runs the event loop; when it ends, the process exits with the loop's exit code.
    [[noreturn]] void run();

private:
    std::unique_ptr<ApplicationImpl> m_impl;
};

class ApplicationBuilder {
public:
    // A later launch of the program hands its arguments to this callback in the running
    // instance and then exits with 0, before it creates any window.
    ApplicationBuilder& single_instance(SecondInstanceCallback callback);
    // Links to outside addresses open in the user's browser; the window keeps its page.
    ApplicationBuilder& link_opener();
    ApplicationBuilder& setup(SetupHook hook);
    ApplicationBuilder& command_handler(CommandHandler handler);
    ApplicationBuilder& exit_guard(ExitGuard guard);
    // The page may call the services at these base addresses (and below them) whether or
    // not they answer CORS for its origin; every other address keeps the usual checks.
    ApplicationBuilder& services_without_cors(std::vector<std::string> base_addresses);

    // In a second copy of the program this hands over to the running instance and ends
    // the process with exit code 0.
    support::Result<Application> build(config::PackagedConfig config);

private:
    SecondInstanceCallback m_second_instance;
    bool m_link_opener = false;
    SetupHook m_setup;
    CommandHandler m_command_handler;
    ExitGuard m_exit_guard;
    std::vector<std::string> m_services_without_cors;
};

}  // namespace shell
