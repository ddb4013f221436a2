#include "shell/gtk/idle_event_loop.hpp"

#include <glib.h>

#include <exception>
#include <string>

#include "support/fatal.hpp"

namespace shell::gtk {
namespace {

gboolean run_task(gpointer data) {
    // Nothing thrown may unwind into GLib; a task that throws has nobody to answer to.
    try {
        (*static_cast<Task*>(data))();
    } catch (const std::exception& error) {
        support::fatal(std::string("event-loop task failed: ") + error.what());
    } catch (...) {
        support::fatal("event-loop task failed");
    }
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
    delete static_cast<Task*>(data);
}

}  // namespace

void IdleEventLoop::post(Task task) {
    // g_idle_add_full is thread-safe and wakes the loop; the default priority keeps the task
    // from waiting behind redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, new Task(std::move(task)), &delete_task);
}

}  // namespace shell::gtk
