// Sandbox client folders (module tovrin_net::sandbox): up to 16 extra copies of an environment's "DSOClient"
// folder, one per game client that runs beside the first, and `sync_sandbox`, which brings one up to date:
// content files with their version in their name are hard-linked, other files copied when the source is
// newer, crash reports, logs and leftovers stay out, and versions the source no longer has are deleted.
#pragma once

#include "core/fs/fs.hpp"
#include "net/net_error.hpp"
#include "net/store/folders.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace tovrin_net::sandbox {

inline constexpr std::string_view kLogTarget = "tovrin_net::sandbox";
inline constexpr std::uint8_t kSandboxCount = 16;

// env_dir = base / "sandbox" / n, no other caches.
[[nodiscard]] store::EnvFolders sandbox_folders(const std::filesystem::path& base, std::uint8_t n);

// Whether the name holds "._" and the text after the last "._" is 32 hex digits (a stored content file).
[[nodiscard]] bool is_versioned_name(std::string_view name);

// Whether a file that is not versioned stays out of a sandbox: "*.unc", the crash reports "crashlog",
// "callstacklog" and "crashsysinfolog", and the leftovers "*.tovrin-part" and "*.tovrin-old".
[[nodiscard]] bool is_excluded_file(std::string_view name);

// Brings `dst` up to date with `src`, folder by folder ("logfiles" folders stay out). Blocks on file work:
// run it on a blocking worker thread. The first error ends it; what was done before stays.
[[nodiscard]] std::expected<void, NetError> sync_sandbox(const std::filesystem::path& src,
                                                         const std::filesystem::path& dst,
                                                         tovrin_core::fs::FileSystem& fs);

} // namespace tovrin_net::sandbox
