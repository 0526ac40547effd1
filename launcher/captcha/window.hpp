// The window that shows the captcha, as the captcha flow sees it: open one top-level web view window from a
// description, and close it again. The WebKitGTK backend is in webkit_window.hpp; tests use a scripted one.
#pragma once

#include "core/runtime/runtime.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tovrin_launcher::captcha {

using tovrin_core::runtime::Task;

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 0; // logical pixels
    int height = 0;
    std::string page;        // the address the window loads first
    std::string init_script; // runs at the start of every document of the top-level frame
    // Asked before every top-level navigation, with the target address: true lets it go on. Called on the
    // window system's thread.
    std::function<bool(const std::string& url)> on_navigation;
    // Called once when the window is gone, whoever closed it. Called on the window system's thread.
    std::function<void()> on_destroyed;
};

// Dropping the last reference closes the window too (an aborted sign-in leaves no window behind).
class Window {
  public:
    virtual ~Window() = default;
    // Closes the window; the window system's error text when it cannot (a window the player already
    // closed, for one).
    virtual Task<std::expected<void, std::string>> close() = 0;
};

class WindowOpener {
  public:
    virtual ~WindowOpener() = default;
    // Creates and shows the window, or the window system's error text.
    virtual Task<std::expected<std::shared_ptr<Window>, std::string>> open(WindowSpec spec) = 0;
};

// Where no window system is given: every open fails.
[[nodiscard]] WindowOpener& no_window_system();

} // namespace tovrin_launcher::captcha
