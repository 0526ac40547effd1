/*
 * Composes cache paths and file names from text alone; the code here creates nothing and checks
 * nothing on disk. The two-argument env_folders fetches the system's temporary folder and hands
 * over to the three-argument form, which does the work. Candidates are compared with the
 * environment's own cache in normalised form, but the paths handed back keep the spelling they
 * were built with. Both name rules share one flattening step, so a content path with subfolders
 * becomes a single file name.
 */
#include "net/store/folders.hpp"

#include "platform/folders.hpp"

#include <algorithm>

namespace tovrin_net::store {

namespace {

std::filesystem::path normalised(const std::filesystem::path& path) {
    // Purely textual: symbolic links are not followed, so two names for one folder can still
    // compare unequal.
    std::filesystem::path normal = path.lexically_normal();
    // "a/b/" normalises to "a/b/" (an empty last element); it names the same folder as "a/b".
    if (!normal.has_filename() && normal.has_relative_path()) {
        // Drops only the trailing separator. A bare "/" has no relative part and so never gets
        // here.
        normal = normal.parent_path();
    }
    return normal;
}

std::string flat(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

} // namespace

EnvFolders env_folders(std::string_view root, tovrin_core::env::Environment env) {
    return env_folders(root, env, tovrin_platform::temp_dir());
}

EnvFolders env_folders(std::string_view root, tovrin_core::env::Environment env,
                       const std::filesystem::path& temp_dir) {
    const std::filesystem::path root_path(root);
    EnvFolders folders;
    folders.env_dir = root_path / tovrin_core::env::name(env);
    const std::filesystem::path own = normalised(folders.env_dir / kCacheFolderName);

    std::vector<std::filesystem::path> candidates;
    for (const auto other : tovrin_core::env::all_environments) {
        if (other != env) {
            candidates.push_back(root_path / tovrin_core::env::name(other) / kCacheFolderName);
        }
    }
    candidates.push_back(temp_dir / kCacheFolderName);
    for (auto& candidate : candidates) {
        if (normalised(candidate) != own) {
            folders.other_caches.push_back(std::move(candidate));
        }
    }
    return folders;
}

std::filesystem::path bundles_dir(const std::filesystem::path& env_dir) {
    return env_dir / kCacheFolderName / "bundles";
}

std::filesystem::path dlcache_dir(const std::filesystem::path& env_dir) {
    return env_dir / kCacheFolderName / "dlcache";
}

std::filesystem::path path_join(const std::filesystem::path& folder, std::string name) {
    return folder / std::move(name);
}

std::string flat_cache_name(std::string_view path, const Md5Digest& md5) {
    return flat(path) + "._" + md5_display(md5);
}

std::string index_record_name(std::string_view path) {
    std::string name = flat(path);
    if (const auto dot = name.rfind('.'); dot != std::string::npos) {
        name.resize(dot);
    }
    return name + ".nbi";
}

} // namespace tovrin_net::store
