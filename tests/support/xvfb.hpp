// A private X server for tests that open windows: Xvfb on a display number it picks itself, stopped when the
// object goes. Nothing may use a connection to it after that: the X libraries end a process whose server
// vanished under a connection in use.
#pragma once

#include <sys/types.h>

#include <string>

namespace tovrin_test {

class Xvfb {
  public:
    // Starts the server and waits until it accepts connections; throws when it cannot.
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", the value for DISPLAY.
    [[nodiscard]] const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace tovrin_test
