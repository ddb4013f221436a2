/* The yardstick for the app's start-up and memory figures: a plain GTK window with one
 * WebKitGTK view on a near-empty page, nothing else. The page adds one button once loaded,
 * so a measurement can wait for the same kind of signal it waits for in the app. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char *page =
    "<!doctype html><html><head><meta charset='utf-8'><title>bare</title></head>"
    "<body><script>document.addEventListener('DOMContentLoaded', function () {"
    "var b = document.createElement('button'); b.textContent = 'ready';"
    "document.body.appendChild(b); });</script></body></html>";

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare-webview");
    gtk_window_set_default_size(GTK_WINDOW(window), 360, 430);
    GtkWidget *view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
