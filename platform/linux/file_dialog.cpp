#include "platform/file_dialog.hpp"

#include <gtk/gtk.h>

#include <future>

namespace tovrin_platform {

namespace {

using Picked = std::optional<std::filesystem::path>;

class NoFileDialog final : public FileDialog {
  public:
    Picked pick(const FileDialogRequest&) override { return std::nullopt; }
};

// The waiting caller's side of one dialog; answered once, from the window system's thread.
struct Pending {
    std::promise<Picked> answer;
};

// "*.[xX][mM][lL]": the file systems GTK shows may be case-sensitive, but an extension filter is not, as on
// the systems whose files the player moves around.
std::string case_free_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        const char lower = static_cast<char>(g_ascii_tolower(c));
        const char upper = static_cast<char>(g_ascii_toupper(c));
        if (lower != upper) {
            pattern += {'[', lower, upper, ']'};
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            pattern += {'[', c, ']'};
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& pending = *static_cast<std::shared_ptr<Pending>*>(data);
    Picked picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        // No file name for a pick that is not a local file.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            picked = std::filesystem::path(name);
            g_free(name);
        }
    }
    pending->answer.set_value(std::move(picked));
    // The last reference: the dialog goes, and with it the handler's data.
    g_object_unref(dialog);
}

void forget_pending(gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<Pending>*>(data);
}

void show(const FileDialogRequest& request, GtkWindow* parent, const std::shared_ptr<Pending>& pending) {
    const bool save = request.kind == FileDialogRequest::Kind::Save;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        request.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.proposed_name.empty()) {
            gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
        }
    }
    for (const auto& filter : request.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            gtk_file_filter_add_pattern(f, case_free_pattern(extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, f); // takes the floating reference
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
    g_signal_connect_data(native, "response", G_CALLBACK(on_response), new std::shared_ptr<Pending>(pending),
                          forget_pending, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class GtkFileDialog final : public FileDialog {
  public:
    GtkFileDialog(PostToUi post, ParentWindow parent) : post_(std::move(post)), parent_(std::move(parent)) {}

    Picked pick(const FileDialogRequest& request) override {
        auto pending = std::make_shared<Pending>();
        auto answer = pending->answer.get_future();
        post_([pending, request, parent = parent_] {
            show(request, parent ? static_cast<GtkWindow*>(parent()) : nullptr, pending);
        });
        pending.reset();
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return std::nullopt; // the job was dropped unrun: the window system's loop has ended
        }
    }

  private:
    PostToUi post_;
    ParentWindow parent_;
};

} // namespace

FileDialog& no_file_dialog() {
    static NoFileDialog dialog;
    return dialog;
}

std::unique_ptr<FileDialog> native_file_dialog(PostToUi post, ParentWindow parent) {
    return std::make_unique<GtkFileDialog>(std::move(post), std::move(parent));
}

} // namespace tovrin_platform
