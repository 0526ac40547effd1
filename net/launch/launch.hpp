// Game client launch support. For now: freeing a file's path while a running game client may still hold
// the old file open.
#pragma once

#include "core/fs/fs.hpp"
#include "net/net_error.hpp"

#include <expected>
#include <filesystem>

namespace tovrin_net::launch {

// The file layer's `move_aside` (core/fs/replace.hpp), its error as `NetError::Io` with the given path.
// Blocks on file operations: run it on a blocking worker thread.
[[nodiscard]] std::expected<void, NetError> move_aside(const std::filesystem::path& path,
                                                       tovrin_core::fs::FileSystem& fs);

} // namespace tovrin_net::launch
