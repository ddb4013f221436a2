/*
 * Carries calls posted by the page through WebKit's reply-capable script message handler into the
 * shell and sends their answers back. on_message wraps WebKit's reply in a shared PendingReply
 * behind a Responder, then dispatch checks the message shape and works out the call's origin from
 * the view's current address. It then asks config::admit_page_call, reads the payload, and routes
 * "plugin:" commands to run_shell_operation and all others to the command handler. The answered
 * flag keeps a reply to one answer, and PendingReply's destructor rejects any reply still
 * unanswered, so each call settles once. install_command_bridge registers the handler and injects
 * the window label before page scripts run.
 */
#include "shell/gtk/command_bridge.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "shell/arguments.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/page_scheme.hpp"

namespace shell::gtk {
namespace {

// Both routing branches use this, so an unknown command reads the same either way, e.g. "Command
// foo not found".
std::string not_found_text(const std::string& command) {
    return "Command " + command + " not found";
}

// One page call's reply, answered at most once, kept alive until then.
struct PendingReply {
    // Takes a reference of its own, so the reply outlives on_message when the Responder is kept
    // and answered later.
    explicit PendingReply(WebKitScriptMessageReply* page_reply)
        : reply(webkit_script_message_reply_ref(page_reply)) {}
    ~PendingReply() {
        // The page's promise still settles when the last Responder copy is destroyed without an
        // answer.
        if (!answered) webkit_script_message_reply_return_error_message(reply, "call dropped");
        webkit_script_message_reply_unref(reply);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(bool success, const std::string& text) {
        // Later answers are ignored, such as a second call from a handler or the catch path after
        // an answer was already given.
        if (answered) return;
        answered = true;
        if (!success) return webkit_script_message_reply_return_error_message(reply, text.c_str());
        // Answers are built in one context of the UI process; WebKit copies them to the page.
        static const auto context = GObjectPtr<JSCContext>::adopt(jsc_context_new());
        // `text` is JSON text, so resolve_json("null") reaches the page as null.
        auto value =
            GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    }

    WebKitScriptMessageReply* reply;
    bool answered = false;
};

// Yields an empty string when the property is missing or not a string, so a message without a
// "command" string still goes on to admission with an empty name.
std::string property_text(JSCValue* object, const char* name) {
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return {};
    GCharPtr text(jsc_value_to_string(value.get()));
    return text ? std::string(text.get()) : std::string();
}

Payload read_payload(JSCValue* message) {
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, "payload"));
    // A missing or undefined payload becomes an empty JSON object, not JSON null.
    if (!value || jsc_value_is_undefined(value.get())) return nlohmann::json::object();
    if (jsc_value_is_array_buffer(value.get())) {
        gsize size = 0;
        auto* data =
            static_cast<const std::uint8_t*>(jsc_value_array_buffer_get_data(value.get(), &size));
        return std::vector<std::uint8_t>(data, data + size);
    }
    if (jsc_value_is_typed_array(value.get())) {
        gsize elements = 0;
        auto* data = static_cast<const std::uint8_t*>(
            jsc_value_typed_array_get_data(value.get(), &elements));
        // Copies the view's byte size, not its element count: a Uint16Array of 3 elements gives 6
        // bytes.
        return std::vector<std::uint8_t>(data, data + jsc_value_typed_array_get_size(value.get()));
    }
    GCharPtr json(jsc_value_to_json(value.get(), 0));
    // A value JSC cannot turn into JSON text becomes JSON null.
    if (!json) return nlohmann::json();
    // Parses with exceptions off, so malformed text gives a discarded value instead of throwing.
    return nlohmann::json::parse(json.get(), nullptr, false);
}

// Success resolves the page's promise with null; failure rejects it with the status text.
void answer_status(Responder& responder, const support::Status& status) {
    if (status) {
        responder.resolve_json("null");
    } else {
        responder.reject(status.error_text());
    }
}

// The shell's own operations that this program offers; every other admitted one is unknown.
void run_shell_operation(BridgeContext& context, Invocation& invocation) {
    if (invocation.command == "plugin:window|start_dragging") {
        return answer_status(invocation.responder, context.window.start_dragging());
    }
    if (invocation.command == "plugin:opener|open_url") {
        auto url = read_string(invocation, "url");
        // A missing or non-string "url" is rejected with read_string's error before the opener's
        // scope is checked.
        if (!url) return invocation.responder.reject(url.error_text());
        return answer_status(invocation.responder,
                             open_url_outside(context.permissions, url.value()));
    }
    invocation.responder.reject(not_found_text(invocation.command));
}

void dispatch(BridgeContext& context, JSCValue* message, Responder responder) {
    // A string or number posted instead of {command, payload} is rejected before admission.
    if (!jsc_value_is_object(message)) {
        return responder.reject("invalid message: expected {command, payload}");
    }
    const std::string command = property_text(message, "command");
    WebKitWebView* web_view = context.window.web_view();
    // Local only while the view shows the packaged page; no view or no address counts as Remote.
    const char* uri = web_view ? webkit_web_view_get_uri(web_view) : nullptr;
    const auto origin =
        uri && is_page_url(uri) ? config::CallOrigin::Local : config::CallOrigin::Remote;

    auto admitted = config::admit_page_call(context.permissions, command, context.window.label(),
                                            context.window.label(), origin);
    // A refused call never has its payload read and reaches no operation or handler.
    if (!admitted) return responder.reject(admitted.error_text());

    // The responder is moved in here; from this point answers go through invocation.responder.
    Invocation invocation{command,       read_payload(message), context.window,
                          context.state, context.event_loop,    std::move(responder)};
    if (command.rfind("plugin:", 0) == 0) return run_shell_operation(context, invocation);

    // A handled call that somehow went unanswered is rejected when its reply is released.
    const bool handled = context.command_handler && context.command_handler(invocation);
    if (!handled) invocation.responder.reject(not_found_text(command));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer user_data) {
    auto& context = *static_cast<BridgeContext*>(user_data);
    // Shared, so each copy of the Responder and the catch blocks below reach one reply.
    auto pending = std::make_shared<PendingReply>(reply);
    Responder responder(
        [pending](bool success, std::string text) { pending->answer(success, text); });
    // Nothing thrown below may unwind into WebKit: it becomes the call's rejection.
    try {
        dispatch(context, message, std::move(responder));
    } catch (const std::exception& error) {
        // If dispatch had already answered before throwing, the answered flag drops this
        // rejection.
        pending->answer(false, error.what());
    } catch (...) {
        pending->answer(false, "internal error");
    }
    // TRUE tells WebKit this handler has taken the reply; PendingReply answers it now or later.
    return TRUE;
}

}  // namespace

void install_command_bridge(WebKitUserContentManager* content_manager, BridgeContext* context) {
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_manager, bridge_handler_name, nullptr);
    const std::string signal =
        std::string("script-message-with-reply-received::") + bridge_handler_name;
    g_signal_connect(content_manager, signal.c_str(), G_CALLBACK(on_message), context);

    // Serialized as JSON, so quotes or backslashes in the label still form a valid string literal.
    const std::string label_json = nlohmann::json(context->window.label()).dump();
    // Non-writable and non-configurable, so page scripts cannot replace the label; injected at
    // document start in the top frame, ahead of page scripts.
    const std::string source =
        "Object.defineProperty(window, '__RECORDER_WINDOW_LABEL__', {value: " + label_json +
        ", writable: false, configurable: false});";
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager, script);
    // The content manager holds its own reference to the script.
    webkit_user_script_unref(script);
}

}  // namespace shell::gtk
