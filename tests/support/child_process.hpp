// A program started by a test as users start it: exactly the given environment and working folder, no
// standard input, its standard output and error together in a file. Killed when the object goes, unless it
// ended before.
//
//   tovrin_test::ChildProcess launcher({program}, env, home.path(), home / "out.txt");
//   launcher.terminate();                                  // SIGTERM, then waits (a wide limit)
//   EXPECT_EQ(launcher.exit_status(std::chrono::seconds(60)), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_test {

class ChildProcess {
  public:
    // `args[0]` is the program's path. A failed start fails the test; the object then counts as ended.
    ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::filesystem::path& cwd, const std::filesystem::path& output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The exit status (128 + the signal when a signal ended it) once the process ended within `limit`.
    [[nodiscard]] std::optional<int> exit_status(std::chrono::milliseconds limit);
    [[nodiscard]] bool ended();
    void terminate();

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// This process's environment without the entries whose names start with one of `dropped` (e.g. "HOME=",
// "XDG_"), followed by `added`.
[[nodiscard]] std::vector<std::string> environment_with(const std::vector<std::string>& dropped,
                                                        const std::vector<std::string>& added);

} // namespace tovrin_test
