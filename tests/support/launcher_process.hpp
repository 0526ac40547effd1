// A program of ours started as a whole process for an end-to-end test: the test's environment with some
// variables replaced, its standard input from the null device, its output and errors in one file, its exit
// status. A process still running when the object goes is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tovrin_test {

class LauncherProcess {
  public:
    // `args` starts with the program's path; `env` replaces (or adds) those variables of the test's own.
    LauncherProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::filesystem::path& cwd, const std::filesystem::path& output);
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    // Whether it has ended (it is reaped then).
    [[nodiscard]] bool ended();
    // The exit status (128 + the signal when a signal ended it) once it has ended within the wide `limit`.
    [[nodiscard]] std::optional<int> exit_status(std::chrono::milliseconds limit);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

} // namespace tovrin_test
