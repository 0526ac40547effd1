#include "tests/support/xvfb_display.hpp"

#include <gtk/gtk.h>

namespace tovrin_test {

XvfbDisplay::XvfbDisplay(const std::string& screen)
    : server_("Xvfb", {"-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0", screen}) {
    if (server_.line() && !server_.line()->empty()) {
        display_ = ":" + *server_.line();
        display_variable_.emplace("DISPLAY", display_);
        wayland_variable_.emplace("WAYLAND_DISPLAY", std::nullopt);
    }
}

bool gtk_on_private_display() {
    // Stopped when the process ends; GTK keeps its connection to it until then.
    static XvfbDisplay display;
    static const bool opened = display.ready() && gtk_init_check(nullptr, nullptr) != FALSE;
    return opened;
}

} // namespace tovrin_test
