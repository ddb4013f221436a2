#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/packaged_config.hpp"
#include "shell/gtk/motion_preference_watch.hpp"
#include "shell/gtk/web_page_watch.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

namespace shell::gtk {

enum class CloseRequest { Allow, Refuse };

// One top-level window holding one web view, made from a packaged window definition.
// GTK owns the widgets; this object only observes them and forgets them once destroyed.
class WebViewWindow final : public Window {
public:
    static support::Result<std::unique_ptr<WebViewWindow>> create(
        GtkApplication* application, const config::WindowConfig& definition,
        WebKitWebContext* context, WebKitUserContentManager* content_manager,
        const config::RgbaImage* icon);
    ~WebViewWindow() override;

    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    const std::string& label() const override { return m_label; }
    support::Status set_inner_size(LogicalSize size) override;
    support::Status set_always_on_top(Toggle toggle) override;
    support::Status set_shadow(Toggle toggle) override;
    support::Status show() override;
    support::Status set_focus() override;
    support::Status start_dragging() override;
    support::Status dispatch_page_event(const std::string& event_name) override;

    bool alive() const { return m_window != nullptr; }
    WebKitWebView* web_view() const { return m_web_view; }
    // For dialogs that must belong to this window; null once it is gone.
    GtkWindow* gtk_window() const { return m_window; }

    // Loads the page; should its web process end or stop answering, the page is loaded again
    // from this address in a new one.
    void load(const std::string& uri);
    void hide();
    // Asked when the user closes the window; a refused close leaves the window to the caller.
    void on_close_request(std::function<CloseRequest()> handler);
    // The page may call the services at these base addresses, and below them, without CORS
    // checks. It is served from its own scheme, so every service is another origin.
    void reach_without_cors(const std::vector<std::string>& base_addresses);

private:
    WebViewWindow(std::string label, double min_width, double min_height);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
    support::Status require_alive() const;
    void apply_size_limits(int width, int height);

    std::string m_label;
    double m_min_width;
    double m_min_height;
    bool m_resizable = true;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_web_view = nullptr;
    gulong m_destroy_handler = 0;
    gulong m_delete_handler = 0;
    std::unique_ptr<WebPageWatch> m_page_watch;
    std::unique_ptr<MotionPreferenceWatch> m_motion_watch;
    std::function<CloseRequest()> m_close_request;
};

}  // namespace shell::gtk
