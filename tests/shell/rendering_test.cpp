#include "shell/gtk/rendering.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::optional<std::string> launched_value(GAppLaunchContext* context, const char* variable) {
    gchar** environment = g_app_launch_context_get_environment(context);
    const gchar* value = g_environ_getenv(environment, variable);
    std::optional<std::string> found;
    if (value) found = value;
    g_strfreev(environment);
    return found;
}

// One process, one start-up: a variable the user left unset and one the user set.
TEST(Rendering, ChoicesStayWithTheEngineAndTheUsersOwnSettingWins) {
    g_unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    g_setenv("LP_NUM_THREADS", "3", TRUE);

    shell::gtk::prepare_rendering();

    EXPECT_STREQ(g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
    EXPECT_STREQ(g_getenv("LP_NUM_THREADS"), "3");

    const auto context = shell::gtk::launch_context_for_others();
    EXPECT_EQ(launched_value(context.get(), "WEBKIT_SKIA_ENABLE_CPU_RENDERING"), std::nullopt);
    EXPECT_EQ(launched_value(context.get(), "LP_NUM_THREADS"), "3");
}

}  // namespace
