/*
 * Turns log events into text lines and writes them to a file descriptor. The descriptor from
 * `open_log_file` passes to a `FileSink`, which owns it until its destructor closes it. `write`
 * does not consult the filter itself: callers ask `enabled` first, as `emit` does.
 */
#include "core/log/file_sink.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace tovrin_core::log {

void format_line(std::string& out, const Event& event, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    // Division truncates toward zero, so times before 1970 need one second less to keep the
    // fraction non-negative: -1 microsecond gives second -1 and fraction 999999.
    const std::time_t seconds =
        static_cast<std::time_t>(micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0));
    const auto fraction = micros - static_cast<long long>(seconds) * 1'000'000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    auto it = std::back_inserter(out);
    fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction,
                   level_name(event.level), event.target, event.message);
    for (const auto& field : event.fields) {
        fmt::format_to(it, " {}={}", field.name, field.value);
    }
    out.push_back('\n');
}

std::expected<int, std::error_code> open_log_file(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        return std::unexpected(error);
    }
    const auto path = dir / kLogFileName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return fd;
}

FileSink::FileSink(Filter filter, int fd) : filter_(std::move(filter)), fd_(fd) {}

FileSink::~FileSink() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool FileSink::enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
}

void FileSink::write(const Event& event) {
    if (fd_ < 0) {
        return;
    }
    // One reused buffer per thread: the line is formatted outside the lock and written whole under it.
    thread_local std::string line;
    // Clearing keeps the capacity; without it `format_line`, which appends, would repeat the
    // thread's earlier lines.
    line.clear();
    format_line(line, event, std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    std::string_view rest = line;
    // One call may take only part of the line, so the lock is held until the remainder is out.
    while (!rest.empty()) {
        const auto written = ::write(fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A return of zero sets no errno, so EIO is reported. The message goes to stderr
            // because logging here could re-enter this sink and lock the held mutex again.
            const int code = written < 0 ? errno : EIO;
            fmt::print(stderr, "tovrin: a log line was not written: {}\n",
                       std::error_code(code, std::system_category()).message());
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace tovrin_core::log
