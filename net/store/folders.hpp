// The on-disk layout of one environment below the content root: the environment folder, its cache folder
// "DSOClient" with "bundles" and "dlcache", the other caches that may hold the same files (hard-link
// sources), and the file-name rules of the cache.
#pragma once

#include "core/env/env.hpp"
#include "net/net_error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::store {

inline constexpr std::string_view kCacheFolderName = "DSOClient";

struct EnvFolders {
    std::filesystem::path env_dir;                   // content root / wire name
    std::vector<std::filesystem::path> other_caches; // search order, own cache never among them

    friend bool operator==(const EnvFolders&, const EnvFolders&) = default;
};

// The environment's folder and the other caches: every other environment's cache in index order, then the
// user's temporary folder's "DSOClient" last; a candidate equal to the environment's own cache (compared
// after lexical normalisation, so doubled or trailing separators do not matter) is left out.
[[nodiscard]] EnvFolders env_folders(std::string_view root, tovrin_core::env::Environment env);
// The same with the temporary folder given instead of asked from the system.
[[nodiscard]] EnvFolders env_folders(std::string_view root, tovrin_core::env::Environment env,
                                     const std::filesystem::path& temp_dir);

// env_dir / "DSOClient" / "bundles": the index records.
[[nodiscard]] std::filesystem::path bundles_dir(const std::filesystem::path& env_dir);
// env_dir / "DSOClient" / "dlcache": the client folder.
[[nodiscard]] std::filesystem::path dlcache_dir(const std::filesystem::path& env_dir);

[[nodiscard]] std::filesystem::path path_join(const std::filesystem::path& folder, std::string name);

// The content path with "/" turned into "_", then "._" and the digest's 32 hex digits:
// "bundles/required/a.nbd" -> "bundles_required_a.nbd._<md5>".
[[nodiscard]] std::string flat_cache_name(std::string_view path, const Md5Digest& md5);

// The flat name up to its last "." (all of it when it has none), then ".nbi":
// "bundles/required/a.nbd" -> "bundles_required_a.nbi".
[[nodiscard]] std::string index_record_name(std::string_view path);

} // namespace tovrin_net::store
