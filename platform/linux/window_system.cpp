// The X11 backend: the windows of a process are found by their _NET_WM_PID property, among the clients the
// window manager lists (_NET_CLIENT_LIST) or, without a window manager, among the root window's children.
// A window manager that follows EWMH is asked to activate the window (_NET_ACTIVE_WINDOW); without one the
// window is raised and given the input focus directly. No X display (a Wayland session without X, or no
// session at all) means the system cannot tell: false.
#include "platform/window_system.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tovrin_platform {

namespace {

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// X errors on this connection (a window that went away while it was read) are noted, not fatal. The
// handler is process-wide, so it is in place only while this backend talks to its own connection, and
// the one before it (the toolkit's) comes back afterwards.
bool x_error_seen = false;

int note_x_error(Display*, XErrorEvent*) {
    x_error_seen = true;
    return 0;
}

class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display) : display_(display), previous_(XSetErrorHandler(note_x_error)) {
        x_error_seen = false;
    }
    ~ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Whether a request since the last check failed; waits for the server's answers first.
    bool failed() {
        XSync(display_, False);
        return std::exchange(x_error_seen, false);
    }

  private:
    Display* display_;
    XErrorHandler previous_;
};

// The values of a 32-bit property (CARDINAL, WINDOW, ATOM): Xlib hands them out as longs.
std::vector<unsigned long> long_property(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type,
                                          &format, &count, &remaining, &data);
    std::vector<unsigned long> values;
    if (status == Success && data != nullptr && actual_type == type && format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        values.assign(longs, longs + count);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return values;
}

std::vector<Window> top_level_windows(Display* display, Window root) {
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    auto listed = long_property(display, root, client_list, XA_WINDOW);
    if (!listed.empty()) {
        return {listed.begin(), listed.end()};
    }
    Window root_back = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> windows;
    if (XQueryTree(display, root, &root_back, &parent, &children, &count) != 0 && children != nullptr) {
        windows.assign(children, children + count);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return windows;
}

enum class Shown { No, Visible, Minimised };

Shown shown_state(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        return Shown::No;
    }
    if (attributes.map_state == IsViewable) {
        return Shown::Visible;
    }
    // A minimised window is unmapped; the window manager marks it iconic in WM_STATE.
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    const auto state = long_property(display, window, wm_state, wm_state);
    return !state.empty() && state[0] == IconicState ? Shown::Minimised : Shown::No;
}

bool owned(Display* display, Window window) {
    Window owner = None;
    return XGetTransientForHint(display, window, &owner) != 0 && owner != None;
}

struct Found {
    Window window;
    Shown shown;
};

std::optional<Found> find_process_window(Display* display, Window root, std::uint32_t pid) {
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    for (const Window window : top_level_windows(display, root)) {
        const auto owner_pid = long_property(display, window, wm_pid, XA_CARDINAL);
        if (owner_pid.empty() || owner_pid[0] != pid || owned(display, window)) {
            continue;
        }
        if (const Shown shown = shown_state(display, window); shown != Shown::No) {
            return Found{window, shown};
        }
    }
    return std::nullopt;
}

bool manager_activates(Display* display, Window root, Atom active_window) {
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    for (const unsigned long atom : long_property(display, root, supported, XA_ATOM)) {
        if (atom == active_window) {
            return true;
        }
    }
    return false;
}

bool activate(Display* display, Window root, const Found& found, ErrorTrap& trap) {
    if (found.shown == Shown::Minimised) {
        // Mapping an iconic window asks the window manager to restore it.
        XMapRaised(display, found.window);
    }
    const Atom active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    if (manager_activates(display, root, active_window)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = found.window;
        event.xclient.message_type = active_window;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // the request comes from a pager-like tool, not the window's own program
        event.xclient.data.l[1] = CurrentTime;
        const Status sent =
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        return sent != 0 && !trap.failed();
    }
    XRaiseWindow(display, found.window);
    XSetInputFocus(display, found.window, RevertToParent, CurrentTime);
    return !trap.failed();
}

class X11Windows final : public WindowSystem {
  public:
    bool focus_process_window(std::uint32_t pid) override {
        std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(nullptr));
        if (!display) {
            return false;
        }
        ErrorTrap trap(display.get());
        const Window root = DefaultRootWindow(display.get());
        const auto found = find_process_window(display.get(), root, pid);
        (void)trap.failed(); // a window that vanished while the list was read is no failure of the activation
        if (!found) {
            return false;
        }
        return activate(display.get(), root, *found, trap);
    }
};

} // namespace

WindowSystem& system_windows() {
    static X11Windows windows;
    return windows;
}

} // namespace tovrin_platform
