// The launcher's own window as the state's tasks reach it: a play minimises it when a game starts and the
// settings ask for that. The shell hands the state its window before any command runs; without one (the
// headless back end, or before the window exists) nothing happens.
#pragma once

#include <expected>
#include <string>

namespace tovrin_launcher::state {

class MainWindow {
  public:
    virtual ~MainWindow() = default;
    // Minimises the window; the failure's text when the window system refuses.
    [[nodiscard]] virtual std::expected<void, std::string> minimize() = 0;
};

} // namespace tovrin_launcher::state
