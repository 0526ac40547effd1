// A virtual X display for tests that open real windows: starts Xvfb on a display it picks itself (a free
// one), points DISPLAY at it while it lives, and stops it afterwards. A missing Xvfb fails the test.
#pragma once

#include <string>
#include <sys/types.h>

namespace tovrin_test {

class XvfbDisplay {
  public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    [[nodiscard]] bool ready() const { return !display_.empty(); }
    [[nodiscard]] const std::string& display() const { return display_; } // ":N"

  private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace tovrin_test
