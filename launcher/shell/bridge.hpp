// The page's door to the launcher in the main window's web view: a script injected before any page script
// defines `window.__TOVRIN_IPC__` (invoke, listen, show, minimize, close, startDragging; see
// src/lib/ipc.ts), which posts each call to a script message handler of the main view's content manager
// only. The handler answers on the GTK main loop: launcher commands through the dispatcher (task answers
// are carried back to the UI thread), the granted window operations through `WindowControl`, and any
// other framework command is refused. Events travel the other way through `WebEvents`.
#pragma once

#include "launcher/commands/dispatch.hpp"
#include "launcher/dto/event_sink.hpp"
#include "launcher/events/events.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

namespace tovrin_launcher::shell {

// The page's own window, as far as the page may move it.
class WindowControl {
  public:
    virtual ~WindowControl() = default;
    virtual void show() = 0;
    virtual void minimize() = 0;
    virtual void close() = 0;
    virtual void start_dragging() = 0;
    virtual void toggle_maximize() = 0;
};

// The origin the page is served from; calls from any other page are refused.
inline constexpr std::string_view kPageOrigin = "tovrin://localhost";

class Bridge {
  public:
    // Injects the bridge script into `view`'s content manager and answers its messages. The view and the
    // window outlive the bridge.
    Bridge(WebKitWebView* view, WindowControl& window);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The launcher's commands; until set, every launcher command is answered as not found.
    void serve(const commands::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }

    // Handles one message of the page (the JSON text {"cmd":..., "args":{...}}); `reply` receives the
    // answer's JSON text on the UI thread, possibly later.
    void handle(std::string_view message, std::function<void(std::string)> reply);

  private:
    WebKitWebView* view_;
    WebKitUserContentManager* manager_;
    WindowControl& window_;
    const commands::Dispatcher* dispatcher_ = nullptr;
    gulong signal_ = 0;
};

// Sends the launcher's events to the page of one web view: from any thread, delivered on the UI thread in
// the order sent. Only the registered events ("prep", "progress", "clients", "notice") are sent.
class WebEvents final : public dto::EventSink {
  public:
    WebEvents();
    // UI thread: the view that receives events from now on; nullptr stops delivery.
    void attach(WebKitWebView* view);

    [[nodiscard]] const events::EventRegistry& registry() const override { return registry_; }
    [[nodiscard]] std::expected<void, std::string> emit(std::string_view name, std::string payload) override;

  private:
    struct Target {
        WebKitWebView* view = nullptr; // touched on the UI thread only
    };
    events::EventRegistry registry_;
    std::shared_ptr<Target> target_ = std::make_shared<Target>();
};

} // namespace tovrin_launcher::shell
