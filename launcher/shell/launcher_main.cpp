/*
 * Runs the launcher from start to exit code. launcher_main handles the export switch and turns
 * exceptions into a failure code; run claims the single instance, opens the window, sets up the
 * backend, connects the two and stays in the GTK loop until the window closes. The order of the
 * locals in run matters: the backend borrows the window, events, dialogs and captcha windows, so
 * they are created before it and destroyed after it.
 */
#include "launcher/shell/launcher_main.hpp"

#include "core/log/log.hpp"
#include "launcher/bindings/export.hpp"
#include "launcher/captcha/webkit_window.hpp"
#include "launcher/shell/assets.hpp"
#include "launcher/shell/bridge.hpp"
#include "launcher/shell/setup.hpp"
#include "launcher/shell/single_instance.hpp"
#include "launcher/shell/window.hpp"
#include "launcher/state/main_window.hpp"
#include "launcher/state/preparation.hpp"
#include "platform/credentials.hpp"
#include "platform/file_dialog.hpp"
#include "platform/folders.hpp"
#include "platform/ui_thread.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tovrin_launcher::shell {

namespace tlog = tovrin_core::log;
using tovrin_platform::post_to_ui;

namespace {

int launcher_failed(const std::string& error) {
    tlog::error(kLogTarget, "launcher failed", tlog::field("error", error));
    fmt::print(stderr, "tovrin: launcher failed: {}\n", error);
    return 1;
}

// The window as the state's tasks reach it: their work on it goes to the UI thread.
class StateWindow final : public state::MainWindow {
  public:
    explicit StateWindow(shell::MainWindow& window) : window_(window) {}
    std::expected<void, std::string> minimize() override {
        // Captures the window itself, not this adapter, so the task does not depend on the
        // adapter's lifetime. Success is returned before the window is minimised.
        post_to_ui([&window = window_] { window.minimize(); });
        return {};
    }

  private:
    shell::MainWindow& window_;
};

int run(const std::vector<std::string>& args, const ViewHook& on_view) {
    const Folders folders{tovrin_platform::log_dir(), tovrin_platform::data_dir()};
    // Comes before any GTK call, so a second start hands over its arguments and leaves without
    // opening a display.
    auto guard = SingleInstance::claim(instance_name(folders.data_dir.value_or("")), args);
    if (!guard) {
        return 0; // the running launcher took over
    }

    g_set_prgname(tovrin_platform::kAppId);
    if (!gtk_init_check(nullptr, nullptr)) {
        return launcher_failed("the window toolkit cannot open a display");
    }
    MainWindow window(page_assets(), window_icon_png());
    // The hook gets the view before loading starts, so what it sets up is in place for the first
    // page.
    if (on_view) {
        on_view(window.view());
    }
    // The page starts loading in the web process while the setup step runs here; none of its calls is
    // handled before the main loop runs, and by then the commands are served.
    window.load();
    WebEvents events;
    events.attach(window.view());
    tovrin_core::runtime::Runtime runtime(kRuntimeThreads);

    // The window is looked up when the function is called, not now.
    const auto dialogs =
        tovrin_platform::native_file_dialog(post_to_ui, [&window]() -> void* { return window.window(); });
    captcha::WebKitWindows captcha_windows(post_to_ui);
    auto wire = [&](state::AppState& state) {
        state.sign_in_system = {&tovrin_platform::system_credentials(), &captcha_windows};
        // A borrowed pointer: `dialogs` keeps ownership and has to outlive the state.
        state.file_dialog = dialogs.get();
        state.main_window = std::make_shared<StateWindow>(window);
        // An update's installer replaces the launcher: closing the window ends it.
        state.desktop.end_launcher = [&window] { post_to_ui([&window] { window.close(); }); };
    };
    auto backend =
        setup_app(folders, tovrin_net::services::system_services(), events, runtime.executor(), wire);
    if (!backend) {
        runtime.shutdown();
        fmt::print(stderr, "tovrin: setup failed: {}\n", backend.error());
        return 1;
    }
    // Until this call the bridge answers launcher commands as not found.
    window.bridge().serve(backend->dispatcher.get());
    guard->watch([&window](std::vector<std::string>) { window.bring_forward(); });
    window.on_closed([&events] {
        // Detaching before the loop ends keeps late events from reaching a view that is going
        // away.
        events.attach(nullptr);
        gtk_main_quit();
    });
    gtk_main();

    // The backend was given the runtime's executor, so it is stopped while the runtime still
    // works.
    stop_backend(*backend);
    runtime.shutdown();
    return 0;
}

} // namespace

int launcher_main(int argc, char** argv, const ViewHook& on_view) {
    std::vector<std::string> args(argv, argv + argc);
    // Every argument is checked before run, so an export needs neither the instance claim nor a
    // display.
    for (const auto& arg : args) {
        if (arg == kExportBindingsSwitch) {
            return bindings::export_bindings() ? 0 : 1;
        }
    }
    try {
        return run(args, on_view);
    } catch (const std::exception& e) {
        return launcher_failed(e.what());
    }
}

} // namespace tovrin_launcher::shell
