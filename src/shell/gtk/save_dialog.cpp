/*
 * Shows a native save-file chooser for a window and later hands the chosen path, or nothing, to a
 * callback. ask() builds the chooser and puts it, with the callback, in a heap OpenDialog whose
 * raw pointer becomes the "response" handler's data, then returns at once. on_response takes that
 * record back, disconnects itself, reads the file name only on accept and destroys the dialog. It
 * then frees the record and only after that calls the callback, on the event loop.
 */
#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/web_view_window.hpp"
#include "shell/save_dialog.hpp"

namespace shell {
namespace {

// One open dialog: kept alive by the signal handler's data until the answer has been given.
struct OpenDialog {
    gtk::GObjectPtr<GtkFileChooserNative> chooser;
    SaveAnswer on_answer;
    gulong handler = 0;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back ownership of the record that ask() released. It is freed by the reset below, or
    // on return if an early exit were added.
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    // After this a second "response" emission can no longer reach the record that is about to be
    // freed.
    g_signal_handler_disconnect(dialog, open->handler);
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        gtk::GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (path) chosen = std::filesystem::path(path.get());
    }
    gtk_native_dialog_destroy(dialog);
    // The callback is moved out so it survives the reset that frees the record and the chooser
    // reference. It is called last, with no dialog state left.
    SaveAnswer answer = std::move(open->on_answer);
    open.reset();
    answer(std::move(chosen));
}

class DesktopSaveDialog final : public SaveDialog {
public:
    void ask(Window& window, const SaveRequest& request, SaveAnswer on_answer) override {
        // The recorder's window stays above the others: the dialog must belong to it, or it
        // would open underneath.
        auto* web_view_window = dynamic_cast<gtk::WebViewWindow*>(&window);
        // A window of any other kind gives a null parent, and the chooser then opens without one.
        GtkWindow* parent = web_view_window ? web_view_window->gtk_window() : nullptr;
        auto open = std::make_unique<OpenDialog>();
        open->chooser = gtk::GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
            request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消"));
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->chooser.get());
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
        if (!request.filter_pattern.empty()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, request.filter_name.c_str());
            gtk_file_filter_add_pattern(filter, request.filter_pattern.c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open->chooser.get()), TRUE);
        open->on_answer = std::move(on_answer);
        GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(open->chooser.get());
        // From here the signal data owns the record, and on_response is the one place that frees
        // it.
        OpenDialog* raw = open.release();
        raw->handler = g_signal_connect(dialog, "response", G_CALLBACK(on_response), raw);
        gtk_native_dialog_show(dialog);
    }
};

}  // namespace

std::unique_ptr<SaveDialog> make_desktop_save_dialog() {
    return std::make_unique<DesktopSaveDialog>();
}

}  // namespace shell
