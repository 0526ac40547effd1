// The content store: the file-system side of content delivery. Writes files so that no reader ever sees
// half a file (`write_atomic`), shares identical files between caches by hard links (`link_or_copy`,
// `link_from_other_cache`), lists cache folders, stores downloaded bundles with their index records,
// unpacks client archives into place, and removes leftovers (".tovrin-part", ".tovrin-old") and outdated
// versions. Every operation blocks on file I/O through the `FileSystem` it is given; the `*_async` forms run
// the heavy ones on the blocking worker pool, with the file system of the `Services` record, and await them.
#pragma once

#include "core/fs/fs.hpp"
#include "core/fs/replace.hpp"
#include "core/runtime/runtime.hpp"
#include "net/net_error.hpp"
#include "net/services/services.hpp"
#include "net/store/formats.hpp"
#include "net/sync/paths.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovrin_net::store {

namespace fs = tovrin_core::fs;
using Path = std::filesystem::path;
template <class T = void> using Result = std::expected<T, NetError>;

inline constexpr std::string_view kLogTarget = "tovrin_net::store";
using fs::kOldSuffix;
using fs::kPartSuffix;

// A folder and its entry names.
struct DirListing {
    Path dir;
    std::set<std::string> names;

    friend bool operator==(const DirListing&, const DirListing&) = default;
};

// (content path, MD5) of every file that a stored bundle holds.
using CoveredSet = std::set<std::pair<std::string, Md5Digest>>;

// The ids of a download run's completed jobs; the run owns it, its mirror workers fill it. Ids are
// positions in the run's lists, so one bit each serves: a hash set of 100,000 ids took megabytes.
class DoneSet {
  public:
    // Whether `id` was new.
    bool insert(std::uint32_t id);
    [[nodiscard]] bool contains(std::uint32_t id) const;

  private:
    mutable std::mutex mutex_;
    std::vector<bool> ids_;
};

using fs::part_path;

// The file layer's atomic write (core/fs/replace.hpp) of a content file: its error as `NetError::Io`, a
// temporary file left behind logged under this module.
[[nodiscard]] Result<> write_atomic(const Path& target, fs::ByteView bytes, fs::FileSystem& fs);
[[nodiscard]] Result<> write_atomic(const Path& target, fs::ByteView bytes, fs::FileSystem& fs,
                                    fs::AtomicWrite how);

// Hard-links source at destination (replacing what is there); where the file system refuses the link, copies
// through `write_atomic`. Source and destination that are already one file are left alone.
[[nodiscard]] Result<> link_or_copy(const Path& source, const Path& destination, fs::FileSystem& fs);

// The folder's entry names that are valid UTF-8; a missing folder has none.
[[nodiscard]] Result<std::set<std::string>> list_dir_names(const Path& folder, fs::FileSystem& fs);

// Deletes the names ending in ".tovrin-part" or ".tovrin-old"; failures are logged and skipped. Gives how
// many it tried to delete.
std::size_t remove_partial(const Path& folder, const std::set<std::string>& names, fs::FileSystem& fs);

// Lists the folder and removes its leftovers.
[[nodiscard]] Result<> clear_partials_blocking(const Path& folder, fs::FileSystem& fs);

// A listing of every folder that can be listed and is not empty, in the given order.
[[nodiscard]] std::vector<DirListing> collect_dir_listings(const std::vector<Path>& folders,
                                                           fs::FileSystem& fs);

// The files held by the readable bundles among the names (those starting with "bundles_"). A bundle with
// any unreadable entry contributes nothing.
[[nodiscard]] CoveredSet scan_cache_files(const Path& folder, const std::set<std::string>& names);

// Unpacks a downloaded bundle container, checks its header, writes it under its versioned name in
// env_dir/"DSOClient" and then its index record in env_dir/"DSOClient"/"bundles".
[[nodiscard]] Result<> load_bundle(const Path& env_dir, std::string_view path, const Md5Digest& md5,
                                   fs::ByteView container, fs::FileSystem& fs);
// The index record of a stored bundle, in env_dir/"DSOClient"/"bundles".
[[nodiscard]] Result<> write_bundle_record(const Path& env_dir, std::string_view path, const Md5Digest& md5,
                                           std::uint64_t container_size, fs::FileSystem& fs);

// Takes a bundle from another cache: the first listing that holds its versioned name with a matching index
// record, a plain file of this user and a complete bundle is linked (or copied) into env_dir's cache with
// that record. False when no other cache has it.
[[nodiscard]] Result<bool> link_from_other_cache(const Path& env_dir, std::string_view path,
                                                 const Md5Digest& md5,
                                                 const std::vector<DirListing>& listings, fs::FileSystem& fs);

// Deletes the other versions (the flat name, "._" and 32 hex digits) of the entries' content paths; never
// a name that is the current version of any of the entries.
[[nodiscard]] Result<> prune_store(const Path& folder, const std::vector<sync::TocEntry>& entries,
                                   fs::FileSystem& fs);
// The same over the caller's listing of the folder; gives how many names it tried to delete.
std::size_t prune_listed(const Path& folder, const std::vector<sync::TocEntry>& entries,
                         const std::set<std::string>& names, fs::FileSystem& fs);

// Decodes a ".nz2" archive, frees the target (moving it aside when it is held), writes the decoded file
// there and the packed bytes, unchanged, to `copy`.
[[nodiscard]] Result<> unpack_nz2(fs::ByteView packed, std::string_view archive_name, const Path& target,
                                  const Path& copy, fs::FileSystem& fs);

// ------------------------------------------------------------------------------------------- async
// Each runs the operation above on the blocking worker pool. The job owns its inputs; a job that ends with
// an exception comes back as `NetError::Background`. The services record must outlive the job.

namespace detail {
template <class T> struct AsResult { using type = Result<T>; };
template <class T> struct AsResult<Result<T>> { using type = Result<T>; };
} // namespace detail

// Runs a blocking job on the blocking worker pool and awaits it; its own result, or `NetError::Background`
// with the job's failure text.
template <class F>
tovrin_core::runtime::Task<typename detail::AsResult<std::invoke_result_t<F&>>::type> run_blocking(F job) {
    auto done = co_await tovrin_core::runtime::spawn_blocking(std::move(job));
    if (!done) {
        co_return std::unexpected(NetError::Background{std::move(done.error())});
    }
    co_return std::move(*done);
}

using Listings = std::shared_ptr<const std::vector<DirListing>>;
// One folder's names, shared by the steps of a sync rather than copied.
using SharedNames = std::shared_ptr<const std::set<std::string>>;

using services::Services;

[[nodiscard]] tovrin_core::runtime::Task<Result<>> clear_partials_async(Path folder,
                                                                        const Services& services);
[[nodiscard]] tovrin_core::runtime::Task<Result<std::vector<DirListing>>>
collect_dir_listings_async(std::vector<Path> folders, const Services& services);
[[nodiscard]] tovrin_core::runtime::Task<Result<CoveredSet>>
scan_cache_files_async(Path folder, std::set<std::string> names);
[[nodiscard]] tovrin_core::runtime::Task<Result<CoveredSet>> scan_cache_files_async(Path folder,
                                                                                    SharedNames names);
[[nodiscard]] tovrin_core::runtime::Task<Result<>> load_bundle_async(Path env_dir, std::string path,
                                                                     Md5Digest md5, fs::Bytes container,
                                                                     const Services& services);
// The listings are shared: a sync asks for many bundles against the same ones.
[[nodiscard]] tovrin_core::runtime::Task<Result<bool>>
link_from_other_cache_async(Path env_dir, std::string path, Md5Digest md5, Listings listings,
                            const Services& services);
[[nodiscard]] tovrin_core::runtime::Task<Result<>>
prune_store_async(Path folder, std::vector<sync::TocEntry> entries, const Services& services);
[[nodiscard]] tovrin_core::runtime::Task<Result<std::size_t>>
prune_listed_async(Path folder, std::vector<sync::TocEntry> entries, SharedNames names,
                   const Services& services);
[[nodiscard]] tovrin_core::runtime::Task<Result<>> unpack_nz2_async(fs::Bytes packed,
                                                                    std::string archive_name, Path target,
                                                                    Path copy, const Services& services);

} // namespace tovrin_net::store
