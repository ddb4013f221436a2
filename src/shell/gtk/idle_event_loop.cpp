#include "shell/gtk/idle_event_loop.hpp"

#include <glib.h>

#include <exception>
#include <memory>
#include <string>

#include "support/fatal.hpp"

namespace shell::gtk {
namespace {

void run_guarded(Task& task) {
    // Nothing thrown may unwind into GLib; a task that throws has nobody to answer to.
    try {
        task();
    } catch (const std::exception& error) {
        support::fatal(std::string("event-loop task failed: ") + error.what());
    } catch (...) {
        support::fatal("event-loop task failed");
    }
}

gboolean run_task(gpointer data) {
    run_guarded(*static_cast<Task*>(data));
    return G_SOURCE_REMOVE;
}

gboolean run_tick(gpointer data) {
    run_guarded(*static_cast<Task*>(data));
    return G_SOURCE_CONTINUE;
}

void delete_task(gpointer data) {
    delete static_cast<Task*>(data);
}

// Removes its timeout source from the default context; the source then frees its tick.
class TimeoutTimer final : public RepeatingTimer {
public:
    explicit TimeoutTimer(guint source_id) : m_source_id(source_id) {}
    TimeoutTimer(const TimeoutTimer&) = delete;
    TimeoutTimer& operator=(const TimeoutTimer&) = delete;
    ~TimeoutTimer() override { g_source_remove(m_source_id); }

private:
    guint m_source_id;
};

}  // namespace

void IdleEventLoop::post(Task task) {
    // g_idle_add_full is thread-safe and wakes the loop; the default priority keeps the task
    // from waiting behind redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, new Task(std::move(task)), &delete_task);
}

std::unique_ptr<RepeatingTimer> IdleEventLoop::repeat(std::chrono::milliseconds interval,
                                                      Task tick) {
    const auto milliseconds = static_cast<guint>(interval.count());
    const guint source_id = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, &run_tick,
                                               new Task(std::move(tick)), &delete_task);
    return std::make_unique<TimeoutTimer>(source_id);
}

}  // namespace shell::gtk
