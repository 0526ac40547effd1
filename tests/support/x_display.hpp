// A private X display for tests that open windows: an Xvfb server on a free display number, started with
// the test and stopped with it.
#pragma once

#include <string>
#include <sys/types.h>

namespace tovrin_test {

class XDisplay {
  public:
    // Starts Xvfb; `name()` is empty when it could not be started.
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; } // ":N"

  private:
    pid_t pid_ = -1;
    std::string name_;
};

// One display for the whole test process, opened with GTK on first use: false when there is none.
[[nodiscard]] bool gtk_on_private_display();

} // namespace tovrin_test
