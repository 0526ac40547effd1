// The launcher's one window: 1040 × 680 logical pixels, centred, fixed in size, without a system frame,
// transparent where a compositor allows it (only what the page paints shows), created hidden until the page
// asks to be shown. Its web view has a context of its own that serves the page from the asset table under
// the "tovrin" scheme with the content security policy, keeps navigation on the page's own origin and
// opens no other window; the bridge is added to this view's content manager only.
#pragma once

#include "launcher/shell/assets.hpp"
#include "launcher/shell/bridge.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

namespace tovrin_launcher::shell {

inline constexpr int kWindowWidth = 1040;
inline constexpr int kWindowHeight = 680;
inline constexpr const char* kWindowTitle = "tovrin";
inline constexpr const char* kPageUrl = "tovrin://localhost/index.html";

// Registers the "tovrin" scheme on `context`, answering from `table` (which outlives the context).
void serve_assets(WebKitWebContext* context, const AssetTable& table);

class MainWindow final : public WindowControl {
  public:
    // Creates the window hidden, with its icon decoded from `icon_png` (none when it does not decode).
    MainWindow(const AssetTable& table, std::span<const unsigned char> icon_png);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    [[nodiscard]] GtkWindow* window() const { return window_; }
    [[nodiscard]] WebKitWebView* view() const { return view_; }
    [[nodiscard]] Bridge& bridge() { return *bridge_; }

    // Runs once when the window has been closed (by the page or the window manager).
    void on_closed(std::function<void()> closed) { closed_ = std::move(closed); }

    // Opens the page.
    void load();

    // A later launch of the program: restores the window from the minimised state and gives it the
    // focus; a window the page has not shown yet stays hidden.
    void bring_forward();

    void show() override;
    void minimize() override;
    void close() override;
    void start_dragging() override;
    void toggle_maximize() override;

  private:
    static void on_destroy(GtkWidget*, gpointer self);

    WebKitWebContext* context_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<Bridge> bridge_;
    std::function<void()> closed_;
};

} // namespace tovrin_launcher::shell
