// Game client launch support. For now: freeing a file's path while a running game client may still hold
// the old file open.
#pragma once

#include "core/fs/fs.hpp"
#include "net/net_error.hpp"

#include <expected>
#include <filesystem>

namespace tovrin_net::launch {

inline constexpr int kMoveAsideSlots = 16;

// The name a file takes when it is moved aside in slot n: the path, ".", n and ".tovrin-old".
[[nodiscard]] std::filesystem::path moved_aside_name(const std::filesystem::path& path, int slot);

// Frees `path` for a new file: deletes the file, or when that fails for another reason than its absence
// (it is in use), renames it to the first of the sixteen moved-aside names that can be taken. Blocks on file
// operations: run it on a blocking worker thread.
[[nodiscard]] std::expected<void, NetError> move_aside(const std::filesystem::path& path,
                                                       tovrin_core::fs::FileSystem& fs);

} // namespace tovrin_net::launch
