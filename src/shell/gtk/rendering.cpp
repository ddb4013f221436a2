#include "shell/gtk/rendering.hpp"

#include <vector>

namespace shell::gtk {
namespace {

// Whether a choice yields to the user's own setting of that variable alone, or to any of
// WebKit's rendering variables: how frames reach the window is one decision, and a user who
// made any part of it has made it.
enum class YieldsTo { SameVariable, AnyRenderingVariable };

struct EngineChoice {
    const char* variable;
    const char* value;
    YieldsTo yields_to;
};

constexpr EngineChoice k_engine_choices[] = {
    // Tiles are painted by the CPU and only composited with GL. For a page this small that is
    // cheaper than painting through GL, and far cheaper where GL itself runs in software
    // (a machine or a virtual desktop without a GPU driver).
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", YieldsTo::SameVariable},
    // Software GL splits each frame across every core; for one small window the hand-offs
    // cost more than the work.
    {"LP_NUM_THREADS", "0", YieldsTo::SameVariable},
    // Frames reach the window through shared memory rather than DMA-BUF, whose hand-over
    // leaves composited views empty with some drivers, virtual machines and remote desktops.
    // For a window this small the copy costs little.
    {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", YieldsTo::AnyRenderingVariable},
};

// The installed engine's variables that decide how it composites and hands frames over.
constexpr const char* k_webkit_rendering_variables[] = {
    "WEBKIT_DISABLE_COMPOSITING_MODE",      "WEBKIT_FORCE_COMPOSITING_MODE",
    "WEBKIT_DISABLE_DMABUF_RENDERER",       "WEBKIT_FORCE_DMABUF_RENDERER",
    "WEBKIT_DMABUF_RENDERER_FORCE_SHM",     "WEBKIT_DMABUF_RENDERER_DISABLE_GBM",
    "WEBKIT_DMABUF_RENDERER_BUFFER_FORMAT", "WEBKIT_SKIA_ENABLE_CPU_RENDERING",
    "WEBKIT_SKIA_CPU_PAINTING_THREADS",     "WEBKIT_SKIA_GPU_PAINTING_THREADS",
    "WEBKIT_WEB_RENDER_DEVICE_FILE",
};

// The variables prepare_rendering() set, as opposed to ones the user had set. Written once
// at start-up, before any other thread runs.
std::vector<const char*>& variables_set_here() {
    static std::vector<const char*> variables;
    return variables;
}

}  // namespace

void prepare_rendering() {
    // Read before any choice is made: the choices include rendering variables themselves.
    bool user_chose_rendering = false;
    for (const char* variable : k_webkit_rendering_variables) {
        if (g_getenv(variable)) user_chose_rendering = true;
    }
    for (const auto& choice : k_engine_choices) {
        if (g_getenv(choice.variable)) continue;
        if (choice.yields_to == YieldsTo::AnyRenderingVariable && user_chose_rendering) continue;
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
