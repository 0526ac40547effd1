// A private X display for tests that open windows: Xvfb on a display number it picks itself, started with
// the object and stopped when it goes. While it lives, DISPLAY points at it and WAYLAND_DISPLAY is unset;
// both get their old values back afterwards. Nothing may use a connection to the display after that: the X
// libraries end a process whose server vanished under a connection in use.
//
//   tovrin_test::XvfbDisplay display;
//   ASSERT_TRUE(display.ready()) << "Xvfb could not be started";
#pragma once

#include "tests/support/announcing_process.hpp"
#include "tests/support/scoped_env.hpp"

#include <optional>
#include <string>

namespace tovrin_test {

class XvfbDisplay {
  public:
    // `screen` is Xvfb's "WIDTHxHEIGHTxDEPTH" of screen 0.
    explicit XvfbDisplay(const std::string& screen = "1280x1024x24");
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    [[nodiscard]] bool ready() const { return !display_.empty(); }
    [[nodiscard]] const std::string& display() const { return display_; } // ":N", empty when not ready

  private:
    AnnouncingProcess server_;
    std::string display_;
    std::optional<ScopedEnv> display_variable_;
    std::optional<ScopedEnv> wayland_variable_;
};

// One display for the whole test process, opened with GTK on first use: false when there is none.
[[nodiscard]] bool gtk_on_private_display();

} // namespace tovrin_test
