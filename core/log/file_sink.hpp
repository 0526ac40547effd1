// The application's log output: each event the filter lets through becomes one line,
//
//   2026-03-01T09:15:02.123456Z  INFO tovrin_launcher::state: settings loaded dir=/home/a/.config profiles=1
//
// (UTC time with microseconds, the level right-aligned in five characters, the target and a colon, the
// message, then every field as a space, its name, "=" and its value; never colour codes), written to one
// open file in one write per line under a mutex so that lines of different threads never interleave.
// Without a file the sink drops every line.
#pragma once

#include "core/log/filter.hpp"
#include "core/log/log.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace tovrin_core::log {

inline constexpr std::string_view kLogFileName = "tovrin.log";

// Appends the line for `event` at `time`, with its line feed, to `out`.
void format_line(std::string& out, const Event& event, std::chrono::system_clock::time_point time);

// Creates `dir` with its missing parents and opens `dir`/"tovrin.log" for writing, emptying it: the
// descriptor, or the error of the folder or of the file.
[[nodiscard]] std::expected<int, std::error_code> open_log_file(const std::filesystem::path& dir);

class FileSink final : public Sink {
  public:
    // Takes the descriptor (closed with the sink); -1 for none.
    FileSink(Filter filter, int fd);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
    void write(const Event& event) override;

  private:
    Filter filter_;
    int fd_;
    std::mutex mutex_;
};

} // namespace tovrin_core::log
