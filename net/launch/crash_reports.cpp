/*
 * Decides whether saved crash reports have a readable layout and removes the whole set when one
 * does not. The check walks the bytes without copying them, and the clearing function feeds it one
 * file after another until the first unreadable one.
 */
#include "net/launch/crash_reports.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"

namespace tovrin_net::launch {

namespace tlog = tovrin_core::log;
using tovrin_core::text::lossy_path;

namespace {

constexpr std::uint8_t kLayoutMark = 4;
constexpr std::size_t kMaxText = 31;
constexpr std::size_t kMinRest = 8;

// Goes on after a failed deletion, so one stuck file does not keep the others in place.
void delete_crash_reports(const std::filesystem::path& dir, tovrin_core::fs::FileSystem& fs) {
    for (const auto name : kCrashReports) {
        const auto path = dir / name;
        if (auto removed = fs.remove_file(path); !removed && !removed.error().is_not_found()) {
            tlog::warn(kLogTarget, "crash report not deleted", tlog::field("path", lossy_path(path)),
                       tlog::field("error", removed.error().display()));
        }
    }
}

} // namespace

bool is_unreadable_crash_report(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return true;
    }
    if (bytes[0] != kLayoutMark) {
        return false;
    }
    // Two length-prefixed texts from offset 1, then the rest.
    std::size_t at = 1;
    for (int text = 0; text < 2; ++text) {
        if (at >= bytes.size() || bytes[at] > kMaxText) {
            return true;
        }
        // Steps over the length byte and its text. The shortest readable report with this mark has
        // 11 bytes: the mark, two zero lengths and 8 more.
        at += 1 + bytes[at];
    }
    // The first test must come first: a text reaching past the end would make the unsigned
    // subtraction wrap to a huge number.
    return at > bytes.size() || bytes.size() - at < kMinRest;
}

void clear_crash_reports(const std::filesystem::path& dir, tovrin_core::fs::FileSystem& fs) {
    for (const auto name : kCrashReports) {
        const auto path = dir / name;
        // What cannot be opened as a file (absent, a folder, out of reach) is no report the game reads.
        if (auto meta = fs.metadata(path); !meta || !meta->is_file()) {
            continue;
        }
        auto bytes = fs.read(path);
        if (!bytes) {
            tlog::debug(kLogTarget, "crash report not read", tlog::field("path", lossy_path(path)),
                        tlog::field("error", bytes.error().display()));
            continue;
        }
        if (is_unreadable_crash_report(*bytes)) {
            tlog::warn(kLogTarget, "unreadable crash report deleted", tlog::field("dir", lossy_path(dir)));
            delete_crash_reports(dir, fs);
            // Deletion has been tried on the whole set, so the remaining names need no
            // examination.
            return;
        }
    }
}

} // namespace tovrin_net::launch
