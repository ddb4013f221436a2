/*
 * Checks that `prepare_rendering` sets rendering variables for the engine's own process, while
 * `launch_context_for_others` gives programs opened for the user an environment without them, and
 * that a value the user already set is kept. Each case runs in a child process. The child clears
 * the watched variables, applies the case's user environment, and calls `prepare_rendering` and
 * then `launch_context_for_others`. It then compares `g_getenv` and the launch context's
 * environment with the expected values. A mismatch is printed to stderr and becomes a nonzero exit
 * code, which `EXPECT_EXIT` turns into a failure.
 */
#include "shell/gtk/rendering.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Variables = std::vector<std::pair<const char*, std::optional<std::string>>>;

// Every variable the engine choices touch or yield to in the cases below.
constexpr const char* k_watched[] = {
    "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "LP_NUM_THREADS", "WEBKIT_DMABUF_RENDERER_FORCE_SHM",
    "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"};

// Each `Variables` entry pairs a variable with its expected value, where `nullopt` means unset.
// Entries in `users_environment` must hold a value, because `prepare_and_check` dereferences them
// without checking.
struct RenderingCase {
    const char* name;
    Variables users_environment;
    // What the engine's processes see afterwards, and what a program opened for the user sees.
    Variables engine_sees;
    Variables launched_sees;
};

// The context returns a NULL-terminated environment array that the caller frees. The value points
// into that array, so it is copied into the optional before `g_strfreev`.
std::optional<std::string> launched_value(GAppLaunchContext* context, const char* variable) {
    gchar** environment = g_app_launch_context_get_environment(context);
    const gchar* value = g_environ_getenv(environment, variable);
    std::optional<std::string> found;
    if (value) found = value;
    g_strfreev(environment);
    return found;
}

// The test process's own environment stands for what the engine's processes see.
std::optional<std::string> engine_value(const char* variable) {
    const char* value = g_getenv(variable);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Runs in a child process of its own: the choices are made once per start-up.
[[noreturn]] void prepare_and_check(const RenderingCase& test_case) {
    // Clears variables inherited from the runner's environment, so a variable the case leaves
    // alone really is unset and an "unset" expectation means something.
    for (const char* variable : k_watched) g_unsetenv(variable);
    for (const auto& [variable, value] : test_case.users_environment) {
        g_setenv(variable, value->c_str(), TRUE);
    }
    // `prepare_rendering` must run before the launch context is built, because the context is
    // expected to leave out what `prepare_rendering` just added.
    shell::gtk::prepare_rendering();
    const auto context = shell::gtk::launch_context_for_others();

    // Collects every mismatch instead of stopping at the first, so one run reports all wrong
    // variables.
    bool all_as_expected = true;
    auto check = [&](const char* where, const char* variable,
                     const std::optional<std::string>& seen,
                     const std::optional<std::string>& expected) {
        if (seen == expected) return;
        all_as_expected = false;
        std::fprintf(stderr, "%s sees %s=%s, expected %s\n", where, variable,
                     seen.value_or("(unset)").c_str(), expected.value_or("(unset)").c_str());
    };
    for (const auto& [variable, expected] : test_case.engine_sees) {
        check("the engine", variable, engine_value(variable), expected);
    }
    for (const auto& [variable, expected] : test_case.launched_sees) {
        check("a launched program", variable, launched_value(context.get(), variable), expected);
    }
    // The exit code is the only result the parent sees.
    std::exit(all_as_expected ? 0 : 1);
}

class Rendering : public testing::TestWithParam<RenderingCase> {};

TEST_P(Rendering, ChoicesStayWithTheEngineAndTheUsersOwnSettingWins) {
    // The threadsafe style re-executes the test binary to run only this case in the child, rather
    // than forking the parent as it is.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts any stderr output; the printed mismatches only help diagnosis.
    EXPECT_EXIT(prepare_and_check(GetParam()), testing::ExitedWithCode(0), "");
}

// A named `nullopt`, so the tables below read "unset".
const std::optional<std::string> unset;

// Example: in `UsersOwnThreadCountStays` the user sets `LP_NUM_THREADS=3`. The engine sees 3
// rather than the 0 of the first case, and a launched program also sees 3 because it is the user's
// value. `FORCE_SHM` is 1 for the engine but unset for the launched program.
INSTANTIATE_TEST_SUITE_P(
    Environments, Rendering,
    testing::Values(RenderingCase{"NothingSetByTheUser",
                                  {},
                                  {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
                                   {"LP_NUM_THREADS", "0"},
                                   {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"}},
                                  {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", unset},
                                   {"LP_NUM_THREADS", unset},
                                   {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", unset}}},
                    RenderingCase{
                        "UsersOwnThreadCountStays",
                        {{"LP_NUM_THREADS", "3"}},
                        {{"LP_NUM_THREADS", "3"}, {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"}},
                        {{"LP_NUM_THREADS", "3"}, {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", unset}}},
                    // Any of the engine's own rendering variables is the user's choice of how
                    // frames reach the window: shared memory is not forced on top of it.
                    RenderingCase{"UserDisabledDmabuf",
                                  {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
                                  {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", unset},
                                   {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                   {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}},
                                  {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
                    RenderingCase{"UserChoseCpuPainting",
                                  {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}},
                                  {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"},
                                   {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", unset}},
                                  {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}},
                    RenderingCase{"UserDisabledCompositing",
                                  {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
                                  {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", unset}},
                                  {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
                    RenderingCase{"UsersOwnSharedMemorySettingStays",
                                  {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "0"}},
                                  {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "0"}},
                                  {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "0"}}}),
    [](const testing::TestParamInfo<RenderingCase>& param_info) {
        // The case name becomes the test suffix, as in
        // `Environments/Rendering.ChoicesStay…/NothingSetByTheUser`, so each name must be unique
        // and a valid identifier.
        return std::string(param_info.param.name);
    });

}  // namespace
