// The desktop around the launcher as the commands reach it: the shell for links and folders, the window
// system for the game clients' windows, and the way to end the launcher so that an installer can replace
// it. Whoever builds the launcher state sets it; tests put fakes in.
#pragma once

#include "platform/shell.hpp"
#include "platform/window_system.hpp"

#include <functional>

namespace tovrin_platform {

struct Desktop {
    Shell* shell = &system_shell();
    WindowSystem* windows = &system_windows();
    // Ends the launcher once an update's installer has started. Empty: the launcher keeps running.
    std::function<void()> end_launcher;
};

} // namespace tovrin_platform
