/*
 * Asks the PulseAudio server for its default source, and whether that source is a monitor, over a
 * private blocking main loop that lives only for the call. query_pulse_default_source connects
 * without spawning a server and iterates the loop until the context is ready. It then runs the
 * server-info query and, when that names a source, the source-info query; each callback writes
 * into a Query on the caller's stack. The deleters free the operations, the context (disconnected
 * before unref) and the loop on every return path. The context goes before the loop it runs on, by
 * reverse declaration order.
 */
#include "recording/capture/pulse_default_source.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <memory>

namespace recording {
namespace {

struct MainloopDeleter {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextDeleter {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct OperationDeleter {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};

using MainloopPtr = std::unique_ptr<pa_mainloop, MainloopDeleter>;
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

struct Query {
    PulseDefaultSource source;
    bool answered = false;
};

// Blocks on the loop until the operation is no longer running. The result is true only when it
// ended as DONE; a null operation or a failing iteration gives false.
bool run_until_done(pa_mainloop* loop, pa_operation* raw_operation) {
    if (!raw_operation) return false;
    OperationPtr operation(raw_operation);
    while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) {
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
    }
    return pa_operation_get_state(operation.get()) == PA_OPERATION_DONE;
}

void on_server_info(pa_context*, const pa_server_info* info, void* user_data) {
    auto* query = static_cast<Query*>(user_data);
    if (info && info->default_source_name) query->source.name = info->default_source_name;
    // answered records a reply even when no default source is named, so an empty name after a
    // reply means the server names none.
    query->answered = info != nullptr;
}

void on_source_info(pa_context*, const pa_source_info* info, int end_of_list, void* user_data) {
    if (end_of_list || !info) return;
    // Only a real sink index marks a monitor. The final end-of-list call, and a call without info,
    // change nothing.
    static_cast<Query*>(user_data)->source.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
}

}  // namespace

std::optional<PulseDefaultSource> query_pulse_default_source() {
    MainloopPtr loop(pa_mainloop_new());
    if (!loop) return std::nullopt;
    ContextPtr context(pa_context_new(pa_mainloop_get_api(loop.get()), "recorder-probe"));
    if (!context) return std::nullopt;
    // Never start a server of our own: no running server means no PulseAudio device.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::nullopt;
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return std::nullopt;
        if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) return std::nullopt;
    }

    Query query;
    if (!run_until_done(loop.get(),
                        pa_context_get_server_info(context.get(), on_server_info, &query)) ||
        !query.answered) {
        return std::nullopt;
    }
    if (!query.source.name.empty()) {
        // A failing source query is ignored: the name is kept and is_monitor stays false.
        run_until_done(loop.get(),
                       pa_context_get_source_info_by_name(context.get(), query.source.name.c_str(),
                                                          on_source_info, &query));
    }
    return query.source;
}

}  // namespace recording
