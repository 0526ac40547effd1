// Windows of other programs: bringing the window of a process (a game client) to the front. The window
// searched for is a top-level one that is shown or minimised and that no other window owns (no dialog, no
// tool window); a minimised one is restored.
#pragma once

#include <cstdint>

namespace tovrin_platform {

class WindowSystem {
  public:
    virtual ~WindowSystem() = default;
    // Brings the first such window of the process forward. False when the process has none, when the
    // window system refuses, or when it cannot tell which windows a process owns (no display to ask, or a
    // display server that keeps that to itself).
    [[nodiscard]] virtual bool focus_process_window(std::uint32_t pid) = 0;
};

// The running desktop's window system.
[[nodiscard]] WindowSystem& system_windows();

} // namespace tovrin_platform
