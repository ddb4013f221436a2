#include "shell/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "shell/gtk/command_bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/idle_event_loop.hpp"
#include "shell/gtk/link_opener.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/rendering.hpp"
#include "shell/gtk/tray_indicator.hpp"
#include "shell/gtk/web_view_window.hpp"
#include "shell/gtk/website_data.hpp"
#include "support/fatal.hpp"

namespace shell {
namespace {

bool on_first_thread() {
    return ::syscall(SYS_gettid) == ::getpid();
}

// The process's own argument list, handed to the running instance by a second launch.
// A "--" follows the program's name so that GLib's own command-line parser reads none of
// them as its options: they reach the running instance as they were given.
std::vector<std::string> hand_over_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        if (arguments.size() == 1) arguments.emplace_back("--");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

[[noreturn]] void exit_process(int code) {
    // The event loop has done the shell's own clean-up; nothing else of the program runs.
    std::fflush(nullptr);
    ::_exit(code);
}

// A second copy that cannot reach the running instance says so and fails; it must not
// pass for a hand-over that worked.
[[noreturn]] void fail_hand_over(std::string_view reason) {
    std::string line = "failed to hand over to the running instance";
    if (!reason.empty()) line.append(": ").append(reason);
    std::fprintf(stderr, "%s\n", line.c_str());
    exit_process(1);
}

// True when another process holds the application's name on the session bus: a running
// instance that this copy's registration could not reach, for instance because its event
// loop does not answer.
bool running_instance_exists(const std::string& identifier) {
    auto bus = gtk::GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

class ApplicationImpl final : public AppHandle {
public:
    ApplicationImpl(config::PackagedConfig config, SecondInstanceCallback second_instance,
                    gtk::OpenOutside link_opener, SetupHook setup, CommandHandler command_handler,
                    ExitGuard exit_guard, std::vector<std::string> services_without_cors)
        : m_config(std::move(config)),
          m_second_instance(std::move(second_instance)),
          m_link_opener(link_opener),
          m_setup(std::move(setup)),
          m_command_handler(std::move(command_handler)),
          m_exit_guard(std::move(exit_guard)),
          m_services_without_cors(std::move(services_without_cors)) {}

    ~ApplicationImpl() override = default;

    support::Status create_application() {
        // Before GTK, GLib or WebKit start any thread of their own.
        gtk::prepare_rendering();
        // Keeping the window above others and centring it need the X11 backend; Wayland has
        // no protocol for either. So a Wayland session's X server (XWayland) is preferred,
        // and native Wayland serves only where there is no X display.
        gdk_set_allowed_backends("x11,*");
        const GApplicationFlags flags =
            m_second_instance
                ? G_APPLICATION_HANDLES_COMMAND_LINE
                : GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE);
        m_application = gtk::GObjectPtr<GtkApplication>::adopt(
            gtk_application_new(m_config.identity.identifier.c_str(), flags));
        if (!m_application) return support::make_error("invalid application identifier");
        g_signal_connect(m_application.get(), "command-line", G_CALLBACK(&on_command_line), this);
        g_signal_connect(m_application.get(), "shutdown", G_CALLBACK(&on_shutdown), this);

        GError* raw_error = nullptr;
        if (!g_application_register(G_APPLICATION(m_application.get()), nullptr, &raw_error)) {
            gtk::GErrorPtr error(raw_error);
            const std::string reason =
                error ? error->message : "failed to register the application";
            if (m_second_instance && running_instance_exists(m_config.identity.identifier)) {
                fail_hand_over(reason);
            }
            return support::make_error(reason);
        }
        return {};
    }

    bool is_second_instance() const {
        return g_application_get_is_remote(G_APPLICATION(m_application.get()));
    }

    [[noreturn]] void hand_over_to_running_instance() {
        std::vector<std::string> arguments = hand_over_arguments();
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // GLib writes why a hand-over failed on standard error and answers non-zero.
        const int code = g_application_run(G_APPLICATION(m_application.get()),
                                           static_cast<int>(arguments.size()), argv.data());
        if (code != 0) fail_hand_over({});
        exit_process(0);
    }

    [[noreturn]] void run() {
        // Log-out, kill and service managers end the program as the tray's quit does.
        for (EndSignal& end_signal : m_end_signals) {
            end_signal.application = this;
            g_unix_signal_add(end_signal.number, &on_end_signal, &end_signal);
        }
        const int loop_code = g_application_run(G_APPLICATION(m_application.get()), 0, nullptr);
        exit_process(m_exit_requested ? m_exit_code : loop_code);
    }

    Window* window(std::string_view label) override {
        for (auto& slot : m_windows) {
            if (slot->window->alive() && slot->window->label() == label) return slot->window.get();
        }
        return nullptr;
    }

    ManagedState& state() override { return m_state; }

    const config::RgbaImage* default_window_icon() const override {
        return m_config.default_window_icon ? &*m_config.default_window_icon : nullptr;
    }

    support::Status create_tray_icon(TrayIconSpec spec) override {
        auto handler = std::move(spec.on_menu_event);
        auto tray =
            gtk::TrayIndicator::create(m_config.identity.identifier, spec,
                                       [this, handler = std::move(handler)](std::string_view id) {
                                           if (handler) handler(*this, id);
                                       });
        if (!tray) return tray.error();
        m_trays.push_back(std::move(tray).value());
        return {};
    }

    void exit(int code) override {
        if (defer_exit(code) == Deferral::Waiting) return;
        quit(code);
    }

private:
    struct WindowSlot {
        gtk::GObjectPtr<WebKitUserContentManager> content_manager;
        std::unique_ptr<gtk::WebViewWindow> window;
        std::unique_ptr<gtk::BridgeContext> bridge;
    };

    static gint on_command_line(GApplication*, GApplicationCommandLine* command_line,
                                gpointer self_pointer) {
        auto* self = static_cast<ApplicationImpl*>(self_pointer);
        if (!g_application_command_line_get_is_remote(command_line)) {
            self->start();
            return 0;
        }
        std::vector<std::string> arguments;
        int count = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &count);
        for (int i = 0; i < count; ++i) arguments.emplace_back(argv[i]);
        g_strfreev(argv);
        const gchar* directory = g_application_command_line_get_cwd(command_line);
        if (self->m_second_instance) {
            self->m_second_instance(*self, arguments, directory ? directory : "");
        }
        return 0;
    }

    enum class Deferral { None, Waiting };

    // Asks the exit guard whether the exit must wait. While it waits, further requests are
    // taken in by the one already waiting.
    Deferral defer_exit(int code) {
        if (m_exit_waiting) return Deferral::Waiting;
        if (!m_exit_guard) return Deferral::None;
        // The guard may call `proceed` only later, from the event loop.
        if (!m_exit_guard(*this, [this, code] { quit(code); })) return Deferral::None;
        m_exit_waiting = true;
        for (auto& slot : m_windows) slot->window->hide();
        return Deferral::Waiting;
    }

    void quit(int code) {
        m_exit_requested = true;
        m_exit_code = code;
        g_application_quit(G_APPLICATION(m_application.get()));
    }

    struct EndSignal {
        int number;
        ApplicationImpl* application = nullptr;
    };

    static gboolean on_end_signal(gpointer end_signal_pointer) {
        const auto& end_signal = *static_cast<EndSignal*>(end_signal_pointer);
        end_signal.application->end_by_signal(end_signal.number);
        return G_SOURCE_CONTINUE;
    }

    void end_by_signal(int signal_number) {
        // A termination asked for again while the exit waits, a person pressing Ctrl+C twice
        // or a session manager out of patience, gives up the wait. A hang-up does not: service
        // managers send one right after their first termination signal.
        if (signal_number != SIGHUP) {
            if (m_exit_waiting && m_termination_asked) end_at_once(signal_number);
            m_termination_asked = true;
        }
        exit(0);
    }

    [[noreturn]] static void end_at_once(int signal_number) {
        std::fflush(nullptr);
        // Ended by the signal itself, so that whoever started the program sees how it ended.
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        ::_exit(128 + signal_number);
    }

    static void on_shutdown(GApplication*, gpointer self_pointer) {
        // Removes the tray icons and their image files while the loop still runs.
        static_cast<ApplicationImpl*>(self_pointer)->m_trays.clear();
    }

    // The start of the event loop: the packaged windows, then the setup hook.
    void start() {
        if (m_started) return;
        m_started = true;

        auto directories = gtk::prepare_website_data_directories(m_config.identity.identifier);
        if (!directories) support::fatal("failed to create window: " + directories.error_text());
        // clang-format off
        auto data_manager = gtk::GObjectPtr<WebKitWebsiteDataManager>::adopt(
            webkit_website_data_manager_new("base-data-directory", directories.value().data.c_str(),
                                            "base-cache-directory", directories.value().cache.c_str(),
                                            nullptr));
        // clang-format on
        m_context = gtk::GObjectPtr<WebKitWebContext>::adopt(
            webkit_web_context_new_with_website_data_manager(data_manager.get()));
        // One small page: keep WebKit's memory caches small.
        webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        gtk::register_page_scheme(m_context.get(), m_config.page_files);

        for (const config::WindowConfig& definition : m_config.windows) {
            if (!definition.create) continue;
            if (auto created = create_window(definition); !created) {
                support::fatal("failed to create window: " + created.error_text());
            }
        }
        if (m_setup) {
            if (auto status = m_setup(*this); !status) {
                support::fatal("error while running setup hook: " + status.error_text());
            }
        }
    }

    support::Status create_window(const config::WindowConfig& definition) {
        auto slot = std::make_unique<WindowSlot>();
        slot->content_manager =
            gtk::GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
        auto window =
            gtk::WebViewWindow::create(m_application.get(), definition, m_context.get(),
                                       slot->content_manager.get(), default_window_icon());
        if (!window) return window.error();
        slot->window = std::move(window).value();
        slot->window->reach_without_cors(m_services_without_cors);
        // Closing the last window ends the application, unless the exit must wait: the
        // window then only hides, and the exit follows once the guard lets it.
        slot->window->on_close_request([this] {
            return defer_exit(0) == Deferral::Waiting ? gtk::CloseRequest::Refuse
                                                      : gtk::CloseRequest::Allow;
        });
        slot->bridge = std::make_unique<gtk::BridgeContext>(
            gtk::BridgeContext{*slot->window, m_config.permissions, m_state, m_event_loop,
                               m_command_handler, m_link_opener});
        gtk::install_command_bridge(slot->content_manager.get(), slot->bridge.get());
        gtk::guard_navigation(slot->window->web_view(), m_config.permissions, m_link_opener);
        slot->window->load(gtk::page_url(definition.url));
        m_windows.push_back(std::move(slot));
        return {};
    }

    config::PackagedConfig m_config;
    SecondInstanceCallback m_second_instance;
    gtk::OpenOutside m_link_opener;
    SetupHook m_setup;
    CommandHandler m_command_handler;
    ExitGuard m_exit_guard;
    std::vector<std::string> m_services_without_cors;
    ManagedState m_state;
    gtk::IdleEventLoop m_event_loop;
    gtk::GObjectPtr<GtkApplication> m_application;
    gtk::GObjectPtr<WebKitWebContext> m_context;
    std::vector<std::unique_ptr<WindowSlot>> m_windows;
    std::vector<std::unique_ptr<gtk::TrayIndicator>> m_trays;
    bool m_started = false;
    bool m_exit_requested = false;
    bool m_exit_waiting = false;
    bool m_termination_asked = false;
    int m_exit_code = 0;
    std::array<EndSignal, 3> m_end_signals{
        {{SIGHUP, nullptr}, {SIGINT, nullptr}, {SIGTERM, nullptr}}};
};

Application::Application(std::unique_ptr<ApplicationImpl> impl) : m_impl(std::move(impl)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() = default;

void Application::run() {
    m_impl->run();
}

ApplicationBuilder& ApplicationBuilder::single_instance(SecondInstanceCallback callback) {
    m_second_instance = std::move(callback);
    return *this;
}

ApplicationBuilder& ApplicationBuilder::link_opener() {
    m_link_opener = true;
    return *this;
}

ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}

ApplicationBuilder& ApplicationBuilder::command_handler(CommandHandler handler) {
    m_command_handler = std::move(handler);
    return *this;
}

ApplicationBuilder& ApplicationBuilder::exit_guard(ExitGuard guard) {
    m_exit_guard = std::move(guard);
    return *this;
}

ApplicationBuilder& ApplicationBuilder::services_without_cors(
    std::vector<std::string> base_addresses) {
    m_services_without_cors = std::move(base_addresses);
    return *this;
}

support::Result<Application> ApplicationBuilder::build(config::PackagedConfig config) {
    if (!on_first_thread()) {
        support::fatal("the event loop must be created on the main thread");
    }
    auto impl = std::make_unique<ApplicationImpl>(
        std::move(config), std::move(m_second_instance),
        m_link_opener ? gtk::OpenOutside::Yes : gtk::OpenOutside::No, std::move(m_setup),
        std::move(m_command_handler), std::move(m_exit_guard), std::move(m_services_without_cors));
    if (auto created = impl->create_application(); !created) return created.error();
    if (impl->is_second_instance()) impl->hand_over_to_running_instance();
    return Application(std::move(impl));
}

}  // namespace shell
