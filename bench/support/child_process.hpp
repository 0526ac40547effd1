// Runs benchmark sides as child processes and measures each as a whole: wall time, CPU time (user and
// system) and peak resident memory, from the child's own resource usage.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovrin_bench {

struct ProcessRun {
    double seconds = 0;
    long peak_kib = 0;
    double cpu_seconds = 0; // user and system time
    int status = -1;        // exit status, 128 when the child did not exit normally
    std::string output;     // the first line the child wrote to its standard output
};

// Starts children from a helper process forked at once, while the benchmark is still small: a program
// started from a large process (posix_spawn shares its memory until the exec) inherits its peak resident
// size, which would hide the child's own. Construct it first thing in main.
class Spawner {
  public:
    Spawner();
    ~Spawner();
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    // Runs `args` (looked up on PATH) with exactly `env`, its standard output in `output`, and waits for it.
    [[nodiscard]] ProcessRun run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                 const std::filesystem::path& output);

  private:
    int pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

// This process's environment without proxies, with TOVRIN_DEV_NETWORK naming `overrides`.
[[nodiscard]] std::vector<std::string> child_environment(const std::filesystem::path& overrides);

// The CPU time (user and system, every thread) this process has used so far: a local server's share.
[[nodiscard]] double own_cpu_seconds();

[[nodiscard]] double median(std::vector<double> values);
[[nodiscard]] double minimum(const std::vector<double>& values);

} // namespace tovrin_bench
