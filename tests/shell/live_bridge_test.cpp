// The page's bridge and page files as the page meets them: the real web view, the real
// bridge, page scheme and navigation guard, the packaged page and its permissions, with
// script run inside the page. Needs a display (run under the test desktop session).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "config/packaged_config.hpp"
#include "config/service_addresses.hpp"
#include "shell/cross_origin.hpp"
#include "shell/gtk/command_bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/idle_event_loop.hpp"
#include "shell/gtk/link_opener.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/web_view_window.hpp"

namespace shell::gtk {
namespace {

constexpr guint wait_limit_ms = 30000;

// Runs the default main context until `done` is set or the limit passes.
bool spin_until(const bool& done) {
    bool timed_out = false;
    const guint timer = g_timeout_add(
        wait_limit_ms,
        [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
        &timed_out);
    while (!done && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(timer);
    return done;
}

class LivePage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        s_config = std::make_unique<config::PackagedConfig>(
            config::build_packaged_config(config::embedded_page_files()));
        s_context = webkit_web_context_new_ephemeral();
        register_page_scheme(s_context, s_config->page_files);

        s_content_manager = webkit_user_content_manager_new();
        const config::WindowConfig* main = config::find_window(*s_config, "main");
        ASSERT_NE(main, nullptr);
        auto window = WebViewWindow::create(nullptr, *main, s_context, s_content_manager, nullptr);
        ASSERT_TRUE(window) << window.error_text();
        s_window = std::move(window).value().release();
        // The program's own commands: only "answer_later" is handled here, so every other one
        // is unknown to the shell.
        static const CommandHandler answers_later = [](Invocation& invocation) {
            if (invocation.command != "answer_later") return false;
            auto responder = std::make_shared<Responder>(std::move(invocation.responder));
            s_event_loop.post([responder, payload = std::get<nlohmann::json>(invocation.payload)] {
                responder->resolve_json(payload.dump());
            });
            return true;
        };
        s_bridge = new BridgeContext{*s_window,    s_config->permissions, s_state,
                                     s_event_loop, answers_later,         OpenOutside::Yes};
        install_command_bridge(s_content_manager, s_bridge);
        s_window->reach_without_cors(config::clinic_service_bases());
        guard_navigation(s_window->web_view(), s_config->permissions, OpenOutside::Yes);

        bool loaded = false;
        g_signal_connect(s_window->web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                         }),
                         &loaded);
        s_window->load(page_url("index.html"));
        ASSERT_TRUE(spin_until(loaded)) << "the page did not load";
        g_signal_handlers_disconnect_by_data(s_window->web_view(), &loaded);
    }

    // Runs the body of an async function in the page and answers its result as JSON.
    static nlohmann::json run_in_page(const std::string& body) {
        struct Outcome {
            bool done = false;
            std::string json;
            std::string error;
        } outcome;
        webkit_web_view_call_async_javascript_function(
            s_window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto& out = *static_cast<Outcome*>(data);
                GError* raw_error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &raw_error);
                if (value) {
                    GCharPtr json(jsc_value_to_json(value, 0));
                    out.json = json ? json.get() : "null";
                    g_object_unref(value);
                } else {
                    GErrorPtr error(raw_error);
                    out.error = error ? error->message : "script failed";
                }
                out.done = true;
            },
            &outcome);
        if (!spin_until(outcome.done)) return {{"timed_out", true}};
        if (!outcome.error.empty()) return {{"script_error", outcome.error}};
        return nlohmann::json::parse(outcome.json);
    }

    // What the page gets for one call through the bridge: {"answer": …} or {"rejected": …}.
    static nlohmann::json call_from_page(const std::string& command,
                                         const nlohmann::json& payload) {
        const nlohmann::json message = {{"command", command}, {"payload", payload}};
        return run_in_page(
            "try {"
            "  const answer = await window.webkit.messageHandlers.recorder.postMessage(" +
            message.dump() +
            ");"
            "  return {answer: answer === undefined ? null : answer};"
            "} catch (failure) {"
            "  return {rejected: failure instanceof Error ? failure.message : String(failure)};"
            "}");
    }

    static inline std::unique_ptr<config::PackagedConfig> s_config;
    static inline WebKitWebContext* s_context = nullptr;
    static inline WebKitUserContentManager* s_content_manager = nullptr;
    static inline WebViewWindow* s_window = nullptr;
    static inline ManagedState s_state;
    static inline IdleEventLoop s_event_loop;
    static inline BridgeContext* s_bridge = nullptr;
};

struct CallCase {
    const char* name;
    const char* command;
    const char* payload_json;
    const char* rejection;
};

// The shell's refusals, each as the page receives it.
TEST_F(LivePage, RefusalsReachThePageWithTheirTexts) {
    const CallCase cases[] = {
        {"not granted: a window operation left out", "plugin:window|close", R"({"label":"main"})",
         "Command plugin:window|close not allowed by ACL"},
        {"not granted: a plug-in the page has none of", "plugin:fs|read_file",
         R"({"path":"/etc/passwd"})", "Command plugin:fs|read_file not allowed by ACL"},
        {"not granted: a granted name with a trailing blank", "plugin:window|start_dragging ", "{}",
         "Command plugin:window|start_dragging  not allowed by ACL"},
        {"admitted, but the shell lacks it", "plugin:window|inner_size", R"({"label":"main"})",
         "Command plugin:window|inner_size not found"},
        {"admitted, but the shell lacks it", "plugin:tray|set_tooltip", "{}",
         "Command plugin:tray|set_tooltip not found"},
        {"the program's own command that no handler takes", "no_such_command", "{}",
         "Command no_such_command not found"},
        {"open_url outside the opener's scope", "plugin:opener|open_url",
         R"({"url":"file:///etc/passwd"})", "Not allowed to open url file:///etc/passwd"},
        {"open_url outside the opener's scope", "plugin:opener|open_url",
         R"j({"url":"javascript:alert(1)"})j", "Not allowed to open url javascript:alert(1)"},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json seen =
            call_from_page(c.command, nlohmann::json::parse(c.payload_json));
        EXPECT_EQ(seen, nlohmann::json({{"rejected", c.rejection}}));
    }
}

// A command may keep its call's responder and answer from the event loop after it has
// returned; the shell also dispatches events on the page.
TEST_F(LivePage, LaterAnswersAndPageEventsReachThePage) {
    EXPECT_EQ(call_from_page("answer_later", {{"saved", true}}),
              nlohmann::json({{"answer", {{"saved", true}}}}));

    run_in_page(
        "window.endedEvents = [];"
        "window.addEventListener('tessam-recorder:recording-ended',"
        "                        event => window.endedEvents.push(event.detail));"
        "return null;");
    ASSERT_TRUE(s_window->dispatch_page_event("tessam-recorder:recording-ended"));
    EXPECT_EQ(run_in_page("return window.endedEvents;"), nlohmann::json::array({nullptr}));
}

// The page's own files come with their content type and without a content-security policy.
TEST_F(LivePage, PageFilesCarryTheirTypeAndNoSecurityPolicy) {
    const nlohmann::json seen = run_in_page(R"(
        const paths = ['/', '/index.html', '/index',
                       new URL(document.querySelector('script[type=module]').src).pathname,
                       new URL(document.querySelector('link[rel=stylesheet]').href).pathname,
                       new URL(document.querySelector('link[rel=icon]').href).pathname,
                       '/assets/missing.js'];
        const answers = {};
        for (const path of paths) {
            const response = await fetch(path);
            const text = await response.text();
            // The type travels as the response's MIME type, which a document loaded from it
            // reports.
            const frame = document.createElement('iframe');
            const loaded = new Promise((resolve) => frame.addEventListener('load', resolve));
            frame.src = path;
            document.body.append(frame);
            await loaded;
            answers[path] = {status: response.status,
                             type: frame.contentDocument.contentType,
                             policy: response.headers.get('content-security-policy'),
                             html: text.trimStart().toLowerCase().startsWith('<!doctype html')};
            frame.remove();
        }
        return answers;
    )");
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    ASSERT_EQ(seen.size(), 7u) << seen.dump();
    for (const auto& [path, answer] : seen.items()) {
        SCOPED_TRACE(path);
        EXPECT_EQ(answer["status"], 200);
        EXPECT_TRUE(answer["policy"].is_null()) << answer.dump();
        std::string expected = "text/html";
        if (path.ends_with(".js") && path != "/assets/missing.js") expected = "text/javascript";
        if (path.ends_with(".css")) expected = "text/css";
        if (path.ends_with(".svg")) expected = "image/svg+xml";
        EXPECT_EQ(answer["type"], expected);
        EXPECT_EQ(answer["html"], expected == "text/html");
    }
}

// A stand-in clinic service that answers no CORS at all, on a free loopback port.
class ServiceWithoutCors {
public:
    ServiceWithoutCors() {
        m_record_dir = g_dir_make_tmp("live-bridge-XXXXXX", nullptr);
        const std::string script = RECORDER_STANDIN_SCRIPT;
        const gchar* argv[] = {"/usr/bin/python3", script.c_str(), "--port",     "0",
                               "--no-cors",        "--record-dir", m_record_dir, nullptr};
        gint out = -1;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                      G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &m_pid, nullptr,
                                      &out, nullptr, nullptr)) {
            return;
        }
        // Its first line names the address: "listening on http://127.0.0.1:PORT".
        if (FILE* lines = fdopen(out, "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, lines)) {
                const std::string text(line);
                const std::string prefix = "listening on ";
                if (text.rfind(prefix, 0) == 0) {
                    m_base = text.substr(prefix.size(),
                                         text.find_last_not_of("\r\n") + 1 - prefix.size());
                }
            }
            std::fclose(lines);
        }
    }
    ~ServiceWithoutCors() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // Reaped before its folder goes, so it writes nothing there afterwards.
            ::waitpid(m_pid, nullptr, 0);
            g_spawn_close_pid(m_pid);
        }
        if (m_record_dir) {
            std::error_code ignored;
            std::filesystem::remove_all(m_record_dir, ignored);
            g_free(m_record_dir);
        }
    }

    const std::string& base() const { return m_base; }

    // The requests it answered, from its request log.
    int answered(const std::string& method, const std::string& path) const {
        std::ifstream log(std::string(m_record_dir) + "/requests.jsonl");
        int count = 0;
        for (std::string line; std::getline(log, line);) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("method", "") == method &&
                entry.value("path", "") == path) {
                ++count;
            }
        }
        return count;
    }

private:
    gchar* m_record_dir = nullptr;
    GPid m_pid = 0;
    std::string m_base;
};

// The page reaches the clinic service's development address whether or not the service
// answers CORS, and nothing else: not another path of the same server, not another host.
TEST_F(LivePage, ServiceAddressesAreReachedWithoutCorsAndNothingElse) {
    ServiceWithoutCors service;
    ASSERT_EQ(service.base().rfind("http://127.0.0.1:", 0), 0u) << service.base();
    const std::string other_host = "http://localhost" + service.base().substr(16);
    const nlohmann::json seen = run_in_page(R"(
        const reach = async (url, init) => {
            try {
                return (await fetch(url, init)).status;
            } catch (failure) {
                return 'refused';
            }
        };
        const base = )" + nlohmann::json(service.base()).dump() +
                                            R"(;
        const otherHost = )" + nlohmann::json(other_host).dump() +
                                            R"(;
        return {
            simple: await reach(base + '/api/v1/auth/captcha'),
            preflighted: await reach(base + '/api/v1/badge-devices/me', {
                headers: {'Content-Type': 'application/json', Authorization: 'Bearer x'}}),
            otherPath: await reach(base + '/__control/state'),
            otherHost: await reach(otherHost + '/api/v1/auth/captcha'),
        };
    )");
    EXPECT_EQ(seen, nlohmann::json({{"simple", 200},
                                    {"preflighted", 401},
                                    {"otherPath", "refused"},
                                    {"otherHost", "refused"}}));
    // The other host's request reached the service; only its answer was kept from the page.
    EXPECT_EQ(service.answered("GET", "/api/v1/auth/captcha"), 2);
}

}  // namespace
}  // namespace shell::gtk
