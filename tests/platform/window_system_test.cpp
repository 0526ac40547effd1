// The X11 window backend on a private Xvfb display without a window manager: a child process shows
// windows as a game client would, and its main window is found by its process id and given the focus.
#include "platform/window_system.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/xvfb_display.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using tovrin_platform::system_windows;
using tovrin_test::ScopedEnv;

enum class Kind { Shown, Hidden, Owned, Minimised };

// A child process that opens the display, creates one top-level window per kind marked with its own
// process id, tells the windows' ids through a pipe, and keeps them until the test closes its input.
class WindowOwner {
  public:
    WindowOwner(const std::string& display, std::vector<Kind> kinds) {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            run_child(display, kinds, to_child[0], from_child[1]);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        keep_open_ = to_child[1];
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            Window window = None;
            if (::read(from_child[0], &window, sizeof window) != sizeof window) {
                break;
            }
            windows_.push_back(window);
        }
        ::close(from_child[0]);
    }
    ~WindowOwner() {
        if (keep_open_ >= 0) {
            ::close(keep_open_);
        }
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WindowOwner(const WindowOwner&) = delete;
    WindowOwner& operator=(const WindowOwner&) = delete;

    [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    [[nodiscard]] const std::vector<Window>& windows() const { return windows_; }

  private:
    [[noreturn]] static void run_child(const std::string& display_name, const std::vector<Kind>& kinds,
                                       int input, int output) {
        Display* display = XOpenDisplay(display_name.c_str());
        if (display == nullptr) {
            ::_exit(1);
        }
        const Window root = DefaultRootWindow(display);
        const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
        const Atom wm_state = XInternAtom(display, "WM_STATE", False);
        const long pid = ::getpid();
        std::vector<Window> made;
        for (const Kind kind : kinds) {
            const Window window = XCreateSimpleWindow(display, root, 10, 10, 200, 100, 0, 0, 0);
            XChangeProperty(display, window, wm_pid, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
            if (kind == Kind::Owned) {
                XSetTransientForHint(display, window, root);
            }
            if (kind == Kind::Minimised) {
                // What a window manager leaves on a minimised window: unmapped, iconic in WM_STATE.
                const long state[2] = {IconicState, None};
                XChangeProperty(display, window, wm_state, wm_state, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(state), 2);
            }
            if (kind == Kind::Shown || kind == Kind::Owned) {
                XMapWindow(display, window);
            }
            made.push_back(window);
        }
        XSync(display, False);
        for (const Window window : made) {
            if (::write(output, &window, sizeof window) != sizeof window) {
                ::_exit(1);
            }
        }
        char c = 0;
        while (::read(input, &c, 1) > 0) {
        }
        XCloseDisplay(display);
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int keep_open_ = -1;
    std::vector<Window> windows_;
};

class X11Windows : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
        display = xvfb.display();
        viewer = XOpenDisplay(display.c_str());
        ASSERT_NE(viewer, nullptr);
    }
    void TearDown() override {
        if (viewer != nullptr) {
            XCloseDisplay(viewer);
        }
    }

    [[nodiscard]] Window focused() const {
        Window window = None;
        int revert = 0;
        XGetInputFocus(viewer, &window, &revert);
        return window;
    }
    [[nodiscard]] bool viewable(Window window) const {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(viewer, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }

    // A display of its own, without a window manager.
    tovrin_test::XvfbDisplay xvfb{"800x600x24"};
    std::string display;
    Display* viewer = nullptr;
};

TEST_F(X11Windows, TheProcesssShownUnownedWindowComesForward) {
    // An owned window (a dialog) first, then the main window.
    WindowOwner owner(display, {Kind::Hidden, Kind::Owned, Kind::Shown});
    ASSERT_EQ(owner.windows().size(), 3u);
    ASSERT_NE(focused(), owner.windows()[2]);

    EXPECT_TRUE(system_windows().focus_process_window(owner.pid()));
    EXPECT_EQ(focused(), owner.windows()[2]);
}

TEST_F(X11Windows, AMinimisedWindowIsRestored) {
    WindowOwner owner(display, {Kind::Minimised});
    ASSERT_EQ(owner.windows().size(), 1u);
    ASSERT_FALSE(viewable(owner.windows()[0]));

    EXPECT_TRUE(system_windows().focus_process_window(owner.pid()));
    EXPECT_TRUE(viewable(owner.windows()[0]));
    EXPECT_EQ(focused(), owner.windows()[0]);
}

TEST_F(X11Windows, AWindowManagerIsAskedToActivateTheWindowItLists) {
    WindowOwner owner(display, {Kind::Shown, Kind::Owned, Kind::Shown});
    ASSERT_EQ(owner.windows().size(), 3u);
    // The test plays the window manager: it takes the root's redirection, lists the clients (the second
    // shown window only, after the owned one) and says it handles activation requests.
    const Window root = DefaultRootWindow(viewer);
    XSelectInput(viewer, root, SubstructureRedirectMask | SubstructureNotifyMask);
    const Atom active = XInternAtom(viewer, "_NET_ACTIVE_WINDOW", False);
    const Atom supported[] = {active};
    XChangeProperty(viewer, root, XInternAtom(viewer, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 1);
    const Window listed[] = {owner.windows()[1], owner.windows()[2]};
    XChangeProperty(viewer, root, XInternAtom(viewer, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(listed), 2);
    XSync(viewer, False);

    EXPECT_TRUE(system_windows().focus_process_window(owner.pid()));

    // A round trip on this connection brings in every event the server sent it before.
    XSync(viewer, False);
    XEvent event{};
    bool asked = false;
    while (!asked && XPending(viewer) > 0) {
        XNextEvent(viewer, &event);
        asked = event.type == ClientMessage && event.xclient.message_type == active;
    }
    ASSERT_TRUE(asked);
    EXPECT_EQ(event.xclient.window, owner.windows()[2]);
    EXPECT_EQ(event.xclient.data.l[0], 2);
}

TEST_F(X11Windows, NoWindowToBringForward) {
    WindowOwner owner(display, {Kind::Hidden, Kind::Owned});
    ASSERT_EQ(owner.windows().size(), 2u);
    const Window before = focused();
    // Only hidden or owned windows, or another process's windows: nothing comes forward.
    EXPECT_FALSE(system_windows().focus_process_window(owner.pid()));
    EXPECT_FALSE(system_windows().focus_process_window(owner.pid() + 100000));
    EXPECT_FALSE(viewable(owner.windows()[0]));
    EXPECT_EQ(focused(), before);
}

TEST(X11WindowsWithoutDisplay, CannotTell) {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_FALSE(system_windows().focus_process_window(static_cast<std::uint32_t>(::getpid())));
}

} // namespace
