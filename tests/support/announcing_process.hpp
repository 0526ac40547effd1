// A server process for tests that says where it listens on a file descriptor it is given (Xvfb's
// "-displayfd", dbus-daemon's "--print-address"): started with "{fd}" in its arguments replaced by that
// descriptor's number, its first line read, and stopped (SIGTERM, then waited for) when the object goes.
//
//   tovrin_test::AnnouncingProcess xvfb("Xvfb", {"-displayfd", "{fd}", "-nolisten", "tcp"});
//   if (xvfb.line()) setenv("DISPLAY", (":" + *xvfb.line()).c_str(), 1);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tovrin_test {

class AnnouncingProcess {
  public:
    // `program` is looked up on PATH; its standard streams go to the null device.
    AnnouncingProcess(const std::string& program, std::vector<std::string> args);
    ~AnnouncingProcess();
    AnnouncingProcess(const AnnouncingProcess&) = delete;
    AnnouncingProcess& operator=(const AnnouncingProcess&) = delete;

    // The first line it wrote, without its line end; nothing when it wrote none before it ended.
    [[nodiscard]] const std::optional<std::string>& line() const { return line_; }

  private:
    pid_t pid_ = -1;
    std::optional<std::string> line_;
};

} // namespace tovrin_test
