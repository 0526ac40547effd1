// Replacing files in place. `write_atomic` writes a file so that a reader sees the old file or the whole new
// one, never a part, and `move_aside` frees a path whose file a running program may still hold open. Both
// block on file operations: run them on a blocking worker thread.
#pragma once

#include "core/fs/fs.hpp"

#include <optional>
#include <string_view>

namespace tovrin_core::fs {

using tovrin_core::error::FileError;
template <class T = void> using FileResult = std::expected<T, FileError>;

inline constexpr std::string_view kLogTarget = "tovrin_core::fs";
// Appended to a target's full path while it is being written.
inline constexpr std::string_view kPartSuffix = ".tovrin-part";
// Ends the name of a file moved aside because something still held it.
inline constexpr std::string_view kOldSuffix = ".tovrin-old";
inline constexpr int kMoveAsideSlots = 16;

struct AtomicWrite {
    // Flush the new file to the disk before the rename (for files a crash must not empty).
    bool flush = false;
    // The new file's last-write time, set before it takes the target's name, so that no reader ever sees
    // the new bytes with another time.
    std::optional<FileTime> modified{};
    // The target of the "temp file left behind" warning: the module whose file it is.
    std::string_view log_target = kLogTarget;
};

// target + ".tovrin-part".
[[nodiscard]] Path part_path(const Path& target);

// Writes the bytes to target + ".tovrin-part" and renames that over the target. Writers of one target inside
// this process take turns, so they never share the temporary file. Errors name the temporary file when
// writing it (or setting its time) fails, which leaves it for the next clean-up, and the target when the
// rename fails, which removes it (or warns "temp file left behind" when that fails too).
[[nodiscard]] FileResult<> write_atomic(FileSystem& fs, const Path& target, ByteView bytes,
                                        const AtomicWrite& how = {});
// The same with the new file flushed to the disk before the rename.
[[nodiscard]] FileResult<> write_atomic_flushed(FileSystem& fs, const Path& target, ByteView bytes);

// The name a file takes when it is moved aside in slot n: the path, ".", n and ".tovrin-old".
[[nodiscard]] Path moved_aside_name(const Path& path, int slot);

// Frees `path` for a new file: deletes the file, or when that fails for another reason than its absence
// (it is in use), renames it to the first of the sixteen moved-aside names that can be taken. When none
// can, the error is the last rename's; the deletion's own error is never reported.
[[nodiscard]] IoResult<> move_aside(FileSystem& fs, const Path& path);

} // namespace tovrin_core::fs
