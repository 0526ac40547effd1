// The crash reports a game client leaves in its "dlcache" folder. The game reads them at its next start; a
// damaged one can stop it from starting, so before a start all three go when one of them is damaged.
#pragma once

#include "core/fs/fs.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace tovrin_net::launch {

inline constexpr std::string_view kLogTarget = "tovrin_net::launch";

// Examined in this order.
inline constexpr std::array<std::string_view, 3> kCrashReports{"crashlog", "callstacklog", "crashsysinfolog"};

// Whether the game cannot read the report: it is empty, or it starts with the byte 4 and does not go on with
// a text of at most 31 bytes after its length byte, a second such text and at least 8 more bytes. A report
// that starts with any other byte is the game's business and counts as readable.
[[nodiscard]] bool is_unreadable_crash_report(std::span<const std::uint8_t> bytes);

// Deletes all three reports in `dir` as soon as one of them is unreadable (warn "unreadable crash report
// deleted"). Never fails: a report that cannot be opened is passed over, one that cannot be read is logged
// at debug level, and a deletion that fails for another reason than the file's absence at warn level.
// Blocks on file operations.
void clear_crash_reports(const std::filesystem::path& dir, tovrin_core::fs::FileSystem& fs);

} // namespace tovrin_net::launch
