/*
 * Ties a PageWatch to one WebKit web view. Signals for process termination, responsiveness and
 * finished loads, plus a low-priority periodic tick, feed the watch. The watch acts back on the
 * view through the PageControls overrides here: probe, end process, reload and stop compositing.
 * The constructor connects everything with `this` as data. The destructor removes the timer,
 * cancels any pending probe and disconnects each handler, so no callback reaches a destroyed
 * object. A probe is a trivial script whose completion, not its value, is reported.
 */
#include "shell/gtk/web_page_watch.hpp"

#include "shell/gtk/rendering.hpp"

namespace shell::gtk {
namespace {

// A reason outside the three listed cases falls through the switch and counts as a crash.
ProcessEnd process_end(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return ProcessEnd::Crashed;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return ProcessEnd::ExceededMemory;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return ProcessEnd::EndedByApp;
    }
    return ProcessEnd::Crashed;
}

}  // namespace

WebPageWatch::WebPageWatch(WebKitWebView* web_view)
    : m_web_view(web_view),
      m_watch(*this, [] { return std::chrono::steady_clock::now(); }),
      m_probe_cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
    m_terminated_handler = g_signal_connect(web_view, "web-process-terminated",
                                            G_CALLBACK(&on_web_process_terminated), this);
    m_responsiveness_handler = g_signal_connect(web_view, "notify::is-web-process-responsive",
                                                G_CALLBACK(&on_responsiveness_changed), this);
    m_load_handler = g_signal_connect(web_view, "load-changed", G_CALLBACK(&on_load_changed), this);
    // Below the priority of the engine's own work: after the loop was held up, the page's
    // answers that wait in it are taken before the watch looks at the time.
    m_tick_timer = g_timeout_add_full(G_PRIORITY_LOW,
                                      static_cast<guint>(PageWatchTimes{}.tick_interval.count()),
                                      &on_tick, this, nullptr);
}

WebPageWatch::~WebPageWatch() {
    // The timer goes first and the probe is cancelled next, before the handlers are dropped. All
    // of this needs the view still alive.
    g_source_remove(m_tick_timer);
    // An answer still to come must not reach this object.
    g_cancellable_cancel(m_probe_cancellable.get());
    g_signal_handler_disconnect(m_web_view, m_terminated_handler);
    g_signal_handler_disconnect(m_web_view, m_responsiveness_handler);
    g_signal_handler_disconnect(m_web_view, m_load_handler);
}

void WebPageWatch::load(const std::string& uri) {
    m_page_uri = uri;
    // The watch learns a load has begun before the request is issued.
    m_watch.loading_started();
    webkit_web_view_load_uri(m_web_view, uri.c_str());
}

void WebPageWatch::send_probe() {
    // The script is a bare "0" of NUL-terminated length, with no world name or source URI. Only
    // the fact that it finishes matters.
    webkit_web_view_evaluate_javascript(m_web_view, "0", -1, nullptr, nullptr,
                                        m_probe_cancellable.get(), &on_probe_answered, this);
}

void WebPageWatch::end_process() {
    webkit_web_view_terminate_web_process(m_web_view);
}

void WebPageWatch::reload() {
    // Reloads from the stored address rather than the view's current one. Before the first load()
    // there is nothing to reload.
    if (!m_page_uri.empty()) webkit_web_view_load_uri(m_web_view, m_page_uri.c_str());
}

void WebPageWatch::draw_without_compositing() {
    // The switch happens only while the view still composites, so repeated calls do nothing more.
    if (draws_composited(m_web_view)) gtk::draw_without_compositing(m_web_view);
}

void WebPageWatch::on_web_process_terminated(WebKitWebView*,
                                             WebKitWebProcessTerminationReason reason,
                                             gpointer self) {
    static_cast<WebPageWatch*>(self)->m_watch.process_ended(process_end(reason));
}

void WebPageWatch::on_responsiveness_changed(GObject*, GParamSpec*, gpointer self) {
    auto* watch = static_cast<WebPageWatch*>(self);
    watch->m_watch.responsiveness_changed(
        webkit_web_view_get_is_web_process_responsive(watch->m_web_view)
            ? Responsiveness::Answering
            : Responsiveness::Unanswering);
}

void WebPageWatch::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // Only the finished event reaches the watch; the other load stages are ignored.
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WebPageWatch*>(self)->m_watch.load_finished();
}

gboolean WebPageWatch::on_tick(gpointer self) {
    static_cast<WebPageWatch*>(self)->m_watch.tick();
    // Keeps the timer running until the destructor removes it.
    return G_SOURCE_CONTINUE;
}

void WebPageWatch::on_probe_answered(GObject* web_view, GAsyncResult* result, gpointer self) {
    GError* raw_error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web_view),
                                                                     result, &raw_error)) {
        // The script's value is unused and only released.
        g_object_unref(value);
    }
    GErrorPtr error(raw_error);
    // This cancelled case can arrive after the destructor, so it must return before `self` is
    // touched.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    // Any other answer, an error included, means the process took the probe or has ended.
    static_cast<WebPageWatch*>(self)->m_watch.probe_answered();
}

}  // namespace shell::gtk
