#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/page_watch.hpp"

namespace shell::gtk {

// The page watch on one web view: the view's signals and a tick feed it, and its controls act
// on the view. Destroy it before the view. Event-loop thread only.
class WebPageWatch final : private PageControls {
public:
    explicit WebPageWatch(WebKitWebView* web_view);
    ~WebPageWatch() override;

    WebPageWatch(const WebPageWatch&) = delete;
    WebPageWatch& operator=(const WebPageWatch&) = delete;

    // Loads the page; the watch loads it again from this address whenever it must.
    void load(const std::string& uri);

private:
    void send_probe() override;
    void end_process() override;
    void reload() override;
    void draw_without_compositing() override;

    static void on_web_process_terminated(WebKitWebView* web_view,
                                          WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_responsiveness_changed(GObject* web_view, GParamSpec* property, gpointer self);
    static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer self);
    static gboolean on_tick(gpointer self);
    static void on_probe_answered(GObject* web_view, GAsyncResult* result, gpointer self);

    WebKitWebView* m_web_view;
    PageWatch m_watch;
    std::string m_page_uri;
    gulong m_terminated_handler = 0;
    gulong m_responsiveness_handler = 0;
    gulong m_load_handler = 0;
    guint m_tick_timer = 0;
    GObjectPtr<GCancellable> m_probe_cancellable;
};

}  // namespace shell::gtk
