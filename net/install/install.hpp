// The game client install (module tovrin_net::install): `install_client`, which makes the environment's
// client folder ("dlcache") hold the current 64-bit client files: kept when current, linked from another
// cache that holds the same version, or downloaded, unpacked and written, moving aside a file that a running
// game holds.
#pragma once

#include "core/runtime/runtime.hpp"
#include "net/http/http.hpp"
#include "net/install/manifest.hpp"
#include "net/mirror/mirror.hpp"
#include "net/net_error.hpp"
#include "net/services/services.hpp"
#include "net/store/folders.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::install {

using tovrin_core::runtime::Task;

inline constexpr std::string_view kLogTarget = "tovrin_net::install";
// Client files installed at once.
inline constexpr std::size_t kParallelFiles = 4;

// Installs the 64-bit client files of `files` into store::dlcache_dir(folders.env_dir), at most four at a
// time; the first failure ends it (the others are abandoned). `bytes` counts what the downloads receive.
// Entries repeating an archive name or a local name of an earlier entry are left out. A copy in another
// cache is linked only when both its files are plain files of the current user. `services` (its clock and
// file system) must outlive the install, also an abandoned one's blocking steps.
[[nodiscard]] Task<Result<>> install_client(mirror::Mirrors mirrors, store::EnvFolders folders,
                                            std::vector<ClientFile> files, http::ByteCounter bytes,
                                            const services::Services& services);

} // namespace tovrin_net::install
