// The real window, page and bridge under a private X display: the embedded page loads under its content
// security policy without errors, commands and window operations round-trip through the bridge, framework
// commands outside the grant are refused, events reach the page's listeners and navigation stays home.
#include "launcher/commands/dispatch.hpp"
#include "launcher/shell/assets.hpp"
#include "launcher/shell/bridge.hpp"
#include "launcher/shell/window.hpp"
#include "tests/launcher/shell/page_driver.hpp"
#include "tests/launcher/state/state_fixture.hpp"
#include "tests/support/xvfb_display.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using tovrin_launcher::shell::MainWindow;
using tovrin_test::run_js;
using tovrin_test::run_loop_until;

// Records what the page reports as broken, from before its first script on.
constexpr const char* kWatchdog = R"JS(
  window.__problems = [];
  const note = (kind, text) => window.__problems.push(kind + ': ' + text);
  document.addEventListener('securitypolicyviolation',
    (e) => note('csp', e.violatedDirective + ' ' + e.blockedURI), true);
  window.addEventListener('error', (e) => note('error', e.message || String(e.target?.src || e.target?.href)), true);
  window.addEventListener('unhandledrejection', (e) => note('rejection', String(e.reason?.message ?? JSON.stringify(e.reason))));
  const error = console.error.bind(console);
  console.error = (...args) => { note('console', args.map(String).join(' ')); error(...args); };
)JS";

// Gives each test a freshly loaded page in a real window. The members are destroyed in reverse
// order, so the window goes before the dispatcher it calls and the dispatcher before the state it
// was made from.
class ShellWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test's body, so the tests can rely on a loaded page.
        ASSERT_TRUE(tovrin_test::gtk_on_private_display()) << "no X display (is Xvfb installed?)";
        dispatcher_ = tovrin_launcher::commands::make_dispatcher(fixture_.state);
        window_ = std::make_unique<MainWindow>(tovrin_launcher::shell::page_assets(),
                                               tovrin_launcher::shell::window_icon_png());
        WebKitUserScript* watchdog =
            webkit_user_script_new(kWatchdog, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        // The script must be added before the page loads, or problems during loading would go
        // unrecorded. The content manager keeps its own reference, so ours is dropped right after.
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(window_->view()),
                                               watchdog);
        webkit_user_script_unref(watchdog);
        // The bridge is handed a bare pointer; the fixture keeps ownership of the dispatcher.
        window_->bridge().serve(dispatcher_.get());
        // Connected before the load starts so that its end cannot be missed. The plus sign turns
        // the lambda into a plain function pointer, which the cast needs; it can therefore capture
        // nothing and gets the flag as user data.
        g_signal_connect(window_->view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                             if (event == WEBKIT_LOAD_FINISHED) {
                                 *static_cast<bool*>(done) = true;
                             }
                         }),
                         &loaded_);
        window_->load();
        ASSERT_TRUE(run_loop_until([&] { return loaded_; }));
        // A finished load does not mean that the page's script has built anything yet, so this
        // polls until the app element has children. A missing element counts as 0 and keeps the
        // wait going.
        ASSERT_TRUE(run_loop_until([&] {
            return run_js(view(), "return document.getElementById('app')?.childElementCount ?? 0") != "0";
        })) << "the page mounted nothing";
    }

    // The window is closed first, and the loop then works off what is still queued, for five
    // seconds at most, while the dispatcher and the state still exist.
    void TearDown() override {
        window_.reset();
        run_loop_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    }

    WebKitWebView* view() { return window_->view(); }

    tovrin_test::StateFixture fixture_;
    std::unique_ptr<tovrin_launcher::commands::Dispatcher> dispatcher_;
    std::unique_ptr<MainWindow> window_;
    bool loaded_ = false;
};

// Writes a picture of the window into the build folder (the tests' working folder).
void save_snapshot(WebKitWebView* view, const std::string& name) {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    // The callback gets a single pointer, so the flag and the place for the surface travel
    // together.
    struct Snap {
        bool* done;
        cairo_surface_t** surface;
    } snap{&done, &surface};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Snap*>(data);
            *s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            *s->done = true;
        },
        &snap);
    ASSERT_TRUE(run_loop_until([&] { return done; }));
    ASSERT_NE(surface, nullptr);
    // The snapshot is measured in device pixels, so this also expects a display scale of 1.
    EXPECT_EQ(cairo_image_surface_get_width(surface), tovrin_launcher::shell::kWindowWidth);
    EXPECT_EQ(cairo_surface_write_to_png(surface, name.c_str()), CAIRO_STATUS_SUCCESS);
    // The finished snapshot belongs to the caller, who has to release it.
    cairo_surface_destroy(surface);
}

} // namespace

TEST_F(ShellWindow, PageLoadsUnderItsPolicyWithoutProblemsAndShowsTheWindow) {
    // The page shows the window itself once it has painted.
    ASSERT_TRUE(
        run_loop_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window_->window())) != FALSE; }));
    // Results come back as JSON text, so a string carries its own quotes: the page's address is
    // compared with the quotation marks around it.
    EXPECT_EQ(run_js(view(), "return location.href"), "\"tovrin://localhost/index.html\"");
    // The watchdog is injected by the web view and is not an element of the document, so it does
    // not count here.
    EXPECT_EQ(run_js(view(), "return document.querySelectorAll('script:not([src])').length"), "0");
    // This has to come before the eval check below: the blocked eval raises a policy violation,
    // which the watchdog would add to this list.
    EXPECT_EQ(run_js(view(), "return window.__problems"), "[]");
    // The policy is in force: no evaluation of strings, no script from elsewhere.
    EXPECT_EQ(run_js(view(), "try { eval('1'); return 'evaluated'; } catch (e) { return e.name; }"),
              "\"EvalError\"");
    // Fonts and the stylesheet came from the table.
    EXPECT_EQ(
        run_js(view(),
               "await document.fonts.ready; return [...document.fonts].some((f) => f.status === 'loaded')"),
        "true");
    EXPECT_EQ(run_js(view(), "return document.styleSheets.length > 0"), "true");
    save_snapshot(view(), "shell-window.png");
}

TEST_F(ShellWindow, CommandsRoundTripThroughTheBridge) {
    // The fixture's fresh state has no running clients, so the answer is an empty array.
    EXPECT_EQ(run_js(view(), "return await window.__TOVRIN_IPC__.invoke('clients', {})"), "[]");
    // A command's own error rejects with the command error record.
    EXPECT_EQ(run_js(view(),
                     "try { await window.__TOVRIN_IPC__.invoke('stop_client', {pid: 4}); return 'ok'; }"
                     " catch (e) { return [Object.keys(e).length, e.kind, e.message]; }"),
              R"([2,"local","that game is no longer running"])");
    // The host's refusals reject with plain text.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"plugin:window|hide", "Command plugin:window|hide not allowed by ACL"},
        {"plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
        {"plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
        {"plugin:updater|check", "Command plugin:updater|check not allowed by ACL"},
        {"no_such_command", "command no_such_command not found"},
    };
    // The first four names are framework keys outside the grant. The last is no framework key and
    // gets a different text, because no command has that name. Each name is pasted into a quoted
    // script string, so it must not contain a single quote.
    for (const auto& [cmd, text] : refused) {
        EXPECT_EQ(run_js(view(), "try { await window.__TOVRIN_IPC__.invoke('" + cmd +
                                     "', {}); return 'ok'; } catch (e) { return e; }"),
                  "\"" + text + "\"")
            << cmd;
    }
    // The bridge cannot be replaced by the page.
    EXPECT_EQ(
        run_js(view(), "try { window.__TOVRIN_IPC__ = null; } catch {} return typeof window.__TOVRIN_IPC__"),
        "\"object\"");
}

TEST_F(ShellWindow, WindowOperationsActOnTheWindow) {
    ASSERT_EQ(run_js(view(), "return await window.__TOVRIN_IPC__.show()"), "null");
    ASSERT_TRUE(
        run_loop_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window_->window())) != FALSE; }));
    // No mouse button is held here, so this shows that the call is answered, not that the window
    // moves.
    EXPECT_EQ(run_js(view(), "return await window.__TOVRIN_IPC__.startDragging()"), "null");
    EXPECT_EQ(
        run_js(view(),
               "return await window.__TOVRIN_IPC__.invoke('plugin:window|internal_toggle_maximize', {})"),
        "null");
    // The toggle was accepted, yet the size must be unchanged: the window has a fixed size and
    // cannot be maximized.
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_->window(), &width, &height);
    EXPECT_EQ(width, tovrin_launcher::shell::kWindowWidth);
    EXPECT_EQ(height, tovrin_launcher::shell::kWindowHeight);
    EXPECT_FALSE(gtk_window_get_resizable(window_->window()));
    EXPECT_FALSE(gtk_window_get_decorated(window_->window()));

    bool closed = false;
    // Registered before the close is requested, or the notice could be missed.
    window_->on_closed([&] { closed = true; });
    // The answer may not outlive the page it closes: the close runs after the script has answered.
    EXPECT_EQ(run_js(view(), "setTimeout(() => window.__TOVRIN_IPC__.close(), 0); return true"), "true");
    EXPECT_TRUE(run_loop_until([&] { return closed; }));
}

TEST_F(ShellWindow, EventsReachThePageListenersInOrder) {
    tovrin_launcher::shell::WebEvents events;
    events.attach(view());
    // The script waits for `listen` to finish before it returns, so the listener is in place when
    // the first event is sent. It keeps the event's name along with the text, which checks both.
    ASSERT_EQ(run_js(view(), "window.__got = []; await window.__TOVRIN_IPC__.listen('notice', "
                             "(e) => window.__got.push([e.event, e.payload.text])); return true"),
              "true");
    ASSERT_TRUE(events.emit("notice", R"({"error":false,"text":"first"})"));
    ASSERT_TRUE(events.emit("notice", R"({"error":true,"text":"second \u2028 </script>"})"));
    // An event with this name is turned down, and the caller learns it from the result.
    EXPECT_FALSE(events.emit("shutdown", "{}"));
    ASSERT_TRUE(run_loop_until([&] { return run_js(view(), "return window.__got.length") == "2"; }));
    EXPECT_EQ(run_js(view(), "return window.__got"),
              "[[\"notice\",\"first\"],[\"notice\",\"second \u2028 </script>\"]]");
    // After unlisten nothing more arrives.
    events.attach(nullptr);
    // With no view attached, sending still reports success and the event is dropped.
    ASSERT_TRUE(events.emit("notice", R"({"error":false,"text":"lost"})"));
    // Lets the loop work off everything queued, so that an event delivered by mistake would show
    // in the count below.
    run_loop_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    EXPECT_EQ(run_js(view(), "return window.__got.length"), "2");
}

TEST_F(ShellWindow, NavigationStaysOnThePageOrigin) {
    // Assigning the address only schedules the navigation, so the script can still return its
    // answer from the old page.
    run_js(view(), "location.href = 'http://127.0.0.1:9/elsewhere'; return true");
    run_js(view(), "window.open('http://127.0.0.1:9/popup'); return true");
    // Gives both attempts time to take effect before the address is read; read at once, it could
    // be unchanged merely because nothing had happened yet.
    run_loop_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "tovrin://localhost/index.html");
    // The page must also still be alive with its bridge, not just keep its address.
    EXPECT_EQ(run_js(view(), "return typeof window.__TOVRIN_IPC__"), "\"object\"");
}
