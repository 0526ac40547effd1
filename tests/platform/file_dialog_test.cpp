// The GTK file dialogs, shown on a private X server and answered by the test the way a player would: the
// test finds the dialog among the toplevel windows, checks what it shows, and gives it a response.
#include "platform/file_dialog.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_display.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace tovrin_platform;
using tovrin_test::eventually;
namespace stdfs = std::filesystem;

// GTK's main loop on a thread of its own, as the application's window thread.
class GtkThread {
  public:
    // Returns once GTK has started or failed to. The environment is set before the thread exists,
    // because GTK and GIO read these variables while starting up and changing them beside a
    // running reader is a race.
    explicit GtkThread(const std::string& display) {
        setenv("DISPLAY", display.c_str(), 1);
        // Keep GTK to itself: no portal, no desktop settings daemon, no accessibility bus, no GVFS.
        setenv("GTK_USE_PORTAL", "0", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GIO_USE_VFS", "local", 1);
        std::promise<bool> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            // GTK is initialised on the thread that will run its loop, since its calls belong on
            // one thread. Unlike gtk_init, this variant reports a missing display instead of
            // ending the process.
            const bool ok = gtk_init_check(nullptr, nullptr);
            // Created before the promise is fulfilled, so loop_ is set by the time the constructor
            // goes on. The null context is the default one, the same that post() hands its jobs
            // to.
            loop_ = g_main_loop_new(nullptr, FALSE);
            started.set_value(ok);
            if (ok) {
                // Once the loop ends nothing touches the display again, so the X server may go.
                g_main_loop_run(loop_);
            }
            g_main_loop_unref(loop_);
        });
        if (!ready.get()) {
            // On failure the thread skips the loop and ends by itself. It must be joined here: the
            // destructor does not run when a constructor throws, and destroying a joinable
            // std::thread terminates the program.
            thread_.join();
            throw std::runtime_error("GTK cannot open the display");
        }
    }
    // Asks the loop to quit by a posted job, then joins, so the thread has released the loop
    // before the members go.
    ~GtkThread() {
        post([this] { g_main_loop_quit(loop_); });
        thread_.join();
    }

    void post(std::function<void()> job) {
        // GLib takes a plain function and one pointer, so the job travels in a heap box. The box
        // is deleted by the destroy callback and not by the job, which also covers a job dropped
        // before it ran.
        auto* boxed = new std::function<void()>(std::move(job));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // Makes the job run once; G_SOURCE_CONTINUE would have the loop call it again and
                // again.
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // Runs a job on the GTK thread and waits for its result.
    template <class F> auto on_ui(F f) {
        // A packaged_task cannot be copied, which std::function requires, so the posted job only
        // refers to this local. Waiting on the future before returning keeps it alive for the job.
        // An exception thrown by `f` comes out of get().
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

  private:
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

const FileDialogRequest kSave{FileDialogRequest::Kind::Save,
                              "Save game settings",
                              "drakensang-settings.xml",
                              {{"Drakensang Online settings", {"xml"}}}};
const FileDialogRequest kOpen{
    FileDialogRequest::Kind::Open, "Load game settings", "", {{"Drakensang Online settings", {"xml"}}}};

class NativeFileDialog : public ::testing::Test {
  protected:
    // One display and one GTK thread serve the whole suite, because GTK is initialised once per
    // process and stays tied to its thread. The display comes first, as GTK connects to it on
    // starting.
    static void SetUpTestSuite() {
        xvfb_ = new tovrin_test::XvfbDisplay();
        gtk_ = new GtkThread(xvfb_->display());
    }
    static void TearDownTestSuite() {
        // The reverse of the set-up order: the loop must have ended before its X server goes away.
        delete gtk_;
        delete xvfb_;
    }

    // The dialog receives a way to post work to the GTK thread, so pick() can be called from
    // another thread.
    NativeFileDialog()
        : dialog(native_file_dialog([](std::function<void()> job) { gtk_->post(std::move(job)); })) {}

    // The visible file chooser, once it is shown.
    GtkWidget* shown_chooser() {
        // Polls until a visible chooser turns up and gives null if none does in time. The pointer
        // is for use inside on_ui jobs only, as the widget belongs to the GTK thread.
        GtkWidget* found = nullptr;
        const bool appeared = eventually([&] {
            found = gtk_->on_ui([] {
                GtkWidget* chooser = nullptr;
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w != nullptr; w = w->next) {
                    auto* widget = static_cast<GtkWidget*>(w->data);
                    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) {
                        chooser = widget;
                    }
                }
                // The caller owns the list but not the windows in it, so only the list is freed.
                g_list_free(windows);
                return chooser;
            });
            return found != nullptr;
        });
        return appeared ? found : nullptr;
    }

    static inline tovrin_test::XvfbDisplay* xvfb_ = nullptr;
    static inline GtkThread* gtk_ = nullptr;

    std::unique_ptr<FileDialog> dialog;
    tovrin_test::TempDir dir;
};

TEST_F(NativeFileDialog, SaveDialogProposesTheNameAndAnswersThePick) {
    // pick() blocks until the dialog is answered, so it runs on its own thread while this one
    // plays the user.
    auto picked = std::async(std::launch::async, [&] { return dialog->pick(kSave); });
    GtkWidget* chooser = shown_chooser();
    ASSERT_NE(chooser, nullptr);
    const auto target = dir.path() / "saved.xml";
    gtk_->on_ui([&] {
        auto* fc = GTK_FILE_CHOOSER(chooser);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Save game settings");
        EXPECT_EQ(gtk_file_chooser_get_action(fc), GTK_FILE_CHOOSER_ACTION_SAVE);
        gchar* name = gtk_file_chooser_get_current_name(fc);
        EXPECT_STREQ(name, "drakensang-settings.xml");
        g_free(name);
        EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(fc));

        GSList* filters = gtk_file_chooser_list_filters(fc);
        // A failing ASSERT does a plain return from the enclosing function, here the lambda, so
        // this job must not return a value.
        ASSERT_EQ(g_slist_length(filters), 1u);
        auto* filter = static_cast<GtkFileFilter*>(filters->data);
        // Frees the list nodes alone; the filter still belongs to the chooser and stays valid for
        // the checks below.
        g_slist_free(filters);
        EXPECT_STREQ(gtk_file_filter_get_name(filter), "Drakensang Online settings");
        const auto shows = [&](const char* file) {
            GtkFileFilterInfo info{};
            // Tells GTK which fields of the struct are filled in; the filter is judged by the
            // display name alone.
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = file;
            return gtk_file_filter_filter(filter, &info);
        };
        EXPECT_TRUE(shows("settings.xml"));
        // The extension matches in either case, but must end the name, as the .bak case shows.
        EXPECT_TRUE(shows("SETTINGS.XML"));
        EXPECT_FALSE(shows("settings.txt"));
        EXPECT_FALSE(shows("settings.xml.bak"));

        // Folder and name are set separately and together make `target`, the path that pick() must
        // return.
        gtk_file_chooser_set_current_folder(fc, dir.path().c_str());
        gtk_file_chooser_set_current_name(fc, "saved.xml");
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    });
    EXPECT_EQ(picked.get(), target);
}

TEST_F(NativeFileDialog, OpenDialogAnswersThePickedFile) {
    const auto file = dir.path() / "mine.xml";
    // The file has to be there before the dialog opens, since an open dialog selects among
    // existing files.
    tovrin_test::write_file(file, "<?xml?>");
    auto picked = std::async(std::launch::async, [&] { return dialog->pick(kOpen); });
    GtkWidget* chooser = shown_chooser();
    ASSERT_NE(chooser, nullptr);
    gtk_->on_ui([&] {
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Load game settings");
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
        return gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
    });
    // The selection lands once the folder is loaded.
    ASSERT_TRUE(eventually([&] {
        return gtk_->on_ui([&] {
            // Null while nothing is selected, which g_free accepts. Otherwise it is a new string
            // that the caller must free.
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            const bool selected = name != nullptr && file == name;
            g_free(name);
            return selected;
        });
    }));
    // Sent only after the selection was seen; accepting earlier would leave the dialog without a
    // file to report.
    gtk_->on_ui([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
    EXPECT_EQ(picked.get(), file);
}

TEST_F(NativeFileDialog, CancellingAnswersNothing) {
    // GTK reports DELETE_EVENT when the window itself is closed, so closing must count as
    // cancelling.
    for (const auto response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
        auto picked = std::async(std::launch::async, [&] { return dialog->pick(kSave); });
        GtkWidget* chooser = shown_chooser();
        ASSERT_NE(chooser, nullptr);
        gtk_->on_ui([&] { gtk_dialog_response(GTK_DIALOG(chooser), response); });
        // Waiting for the answer ends this round's pick before the next one opens its own dialog.
        EXPECT_EQ(picked.get(), std::nullopt) << response;
    }
}

TEST_F(NativeFileDialog, BelongsToTheParentWindow) {
    // Created on the GTK thread and not shown; it only has to exist to be named as a parent.
    GtkWidget* parent = gtk_->on_ui([] { return gtk_window_new(GTK_WINDOW_TOPLEVEL); });
    auto owned = native_file_dialog([](std::function<void()> job) { gtk_->post(std::move(job)); },
                                    [parent]() -> void* { return parent; });
    auto picked = std::async(std::launch::async, [&] { return owned->pick(kOpen); });
    GtkWidget* chooser = shown_chooser();
    ASSERT_NE(chooser, nullptr);
    gtk_->on_ui([&] {
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(parent));
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(picked.get(), std::nullopt);
    // GTK keeps toplevel windows until they are destroyed explicitly. This comes after the pick
    // has returned, so the parent outlives the dialog that belongs to it.
    gtk_->on_ui([&] { gtk_widget_destroy(parent); });
}

// Does without the fixture, as neither dialog here needs GTK or a display to give its answer.
TEST(FileDialogWithoutWindowSystem, AJobThatNeverRunsAnswersNothing) {
    // The window system's loop has ended: the job is dropped without running, and the caller does not hang.
    auto dropping = native_file_dialog([](std::function<void()>) {});
    EXPECT_EQ(dropping->pick(kOpen), std::nullopt);
    // The stand-by dialog for systems without one gives the same empty answer as a cancelled pick,
    // so callers need no separate case.
    EXPECT_EQ(no_file_dialog().pick(kSave), std::nullopt);
}

} // namespace
