#include "shell/gtk/rendering.hpp"

#include <vector>

namespace shell::gtk {
namespace {

struct EngineChoice {
    const char* variable;
    const char* value;
};

constexpr EngineChoice k_engine_choices[] = {
    // Tiles are painted by the CPU and only composited with GL. For a page this small that is
    // cheaper than painting through GL, and far cheaper where GL itself runs in software
    // (a machine or a virtual desktop without a GPU driver).
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
    // Software GL splits each frame across every core; for one small window the hand-offs
    // cost more than the work.
    {"LP_NUM_THREADS", "0"},
};

// The variables prepare_rendering() set, as opposed to ones the user had set. Written once
// at start-up, before any other thread runs.
std::vector<const char*>& variables_set_here() {
    static std::vector<const char*> variables;
    return variables;
}

}  // namespace

void prepare_rendering() {
    for (const auto& choice : k_engine_choices) {
        if (g_getenv(choice.variable)) continue;
        g_setenv(choice.variable, choice.value, TRUE);
        variables_set_here().push_back(choice.variable);
    }
}

void configure_rendering(WebKitWebView* web_view) {
    WebKitSettings* settings = webkit_web_view_get_settings(web_view);
    // The window is transparent, and WebKitGTK's software path blends each repaint over the
    // view's old pixels instead of replacing them: anything translucent that changes piles
    // up. The recording ring would show as a solid band and stay after the recording, and
    // old text would show through the status pill. The composited path replaces them.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

bool draws_composited(WebKitWebView* web_view) {
    return webkit_settings_get_hardware_acceleration_policy(
               webkit_web_view_get_settings(web_view)) != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

void draw_without_compositing(WebKitWebView* web_view) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(web_view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

GObjectPtr<GAppLaunchContext> launch_context_for_others() {
    auto context = GObjectPtr<GAppLaunchContext>::adopt(g_app_launch_context_new());
    for (const char* variable : variables_set_here()) {
        g_app_launch_context_unsetenv(context.get(), variable);
    }
    return context;
}

}  // namespace shell::gtk
