// Processes of the running system: finding the processes that run a given program, starting a program with
// its own working folder and environment, and a handle to a started process that can be asked without
// waiting whether the process ended and can end it.
//
// A handle refers to its process itself, never to a process id that the system may give to another process
// once the first one has ended.
#pragma once

#include "core/error/io_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin_platform {

using tovrin_core::error::IoError;

// A process that runs a program, and the full path of that program.
struct ProcessImage {
    std::uint32_t pid = 0;
    std::filesystem::path image;

    friend bool operator==(const ProcessImage&, const ProcessImage&) = default;
};

enum class ProcessStatus { Running, Ended };

class Process {
  public:
    virtual ~Process() = default;
    [[nodiscard]] virtual std::uint32_t pid() const = 0;
    // Asks without waiting whether the process ended. A failure to ask counts as ended.
    [[nodiscard]] virtual ProcessStatus poll() = 0;
    // Ends the process at once. A process that has already ended is no failure.
    [[nodiscard]] virtual std::expected<void, IoError> terminate() = 0;
};

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> args{}; // the arguments after the program's own name
    std::filesystem::path working_dir{};
    // Added to the launcher's own environment, replacing variables of the same name.
    std::vector<std::pair<std::string, std::string>> set_env{};
};

class Processes {
  public:
    virtual ~Processes() = default;
    // The processes whose program's file name equals `name` ignoring ASCII case, in process id order. Never
    // fails: a process that cannot be read is left out.
    [[nodiscard]] virtual std::vector<ProcessImage> find_by_name(std::string_view name) = 0;
    // Starts `options.program` with standard input, output and error on the null device.
    [[nodiscard]] virtual std::expected<std::shared_ptr<Process>, IoError>
    spawn(const SpawnOptions& options) = 0;
};

// The running system's processes.
[[nodiscard]] Processes& system_processes();

} // namespace tovrin_platform
