// Tables of contents and single cache files (module tovrin_net::sync): the "path|kind|md5" text format and
// its parser, reading a stored table, and making one cache file current by keeping the local copy, linking
// a copy from another cache or downloading it from the ranked mirrors (`ensure_file`, `load_toc`).
// Two calls for the same file at once share one piece of work: the second waits for the first's result.
#pragma once

#include "core/runtime/runtime.hpp"
#include "net/http/http.hpp"
#include "net/mirror/mirror.hpp"
#include "net/net_error.hpp"
#include "net/services/services.hpp"
#include "net/store/store.hpp"
#include "net/sync/paths.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::sync {

using tovrin_core::runtime::Task;
using Path = std::filesystem::path;
template <class T = void> using Result = std::expected<T, NetError>;

// The entries of a table of contents in file order, or the first line's error. Lines split at LF; blank
// lines (only Unicode white space) are skipped but counted; trailing CRs are dropped; nothing is trimmed.
[[nodiscard]] std::expected<std::vector<TocEntry>, TocError> parse_toc(std::string_view text);

// A stored table (a content container): unpacked, checked to be UTF-8 and parsed. `name` is the table's
// content path, used in the errors. Blocks: run it on a blocking worker thread.
[[nodiscard]] Result<std::vector<TocEntry>> read_toc_file(std::string_view stored, std::string_view name);

// The folder of the first listing (in order) whose names hold `name`, joined with it.
[[nodiscard]] std::optional<Path> find_cached_copy(const std::vector<store::DirListing>& listings,
                                                   std::string_view name);

// The path of a content file on the mirrors: "cdndata/" + path + "." + md5 + ".nz".
[[nodiscard]] std::string content_server_path(std::string_view path, const Md5Digest& md5);

// What `ensure_file` works with besides the file itself: the environment folder, the ranked mirrors, the
// names in this environment's "DSOClient" folder (read once per sync), the other caches' listings, and
// the sync's counters of downloaded bytes and linked files, and of the files about to be written or linked
// into "DSOClient" (a listing of it taken before is then out of date).
struct CacheSources {
    Path env_dir;
    mirror::Mirrors mirrors;
    store::SharedNames local_names;
    store::Listings other_caches;
    http::ByteCounter bytes_done;
    std::shared_ptr<std::atomic<std::uint32_t>> linked;
    std::shared_ptr<std::atomic<std::uint32_t>> changes;
};

// Makes the cache file of (path, md5) current in env_dir/"DSOClient" and gives its stored bytes: the local
// copy when its digest is right; else a copy with the right digest from another cache, linked in (the
// linked counter goes up by one); else a download over the mirrors, written atomically. A local or other
// copy that cannot be read or has another digest is not an error. A copy in another cache is taken only
// when it is a plain file of the current user (a hard link shares the file with its owner). The file system
// and the clock of the retries come from `services`, which must outlive every call.
[[nodiscard]] Task<Result<std::string>> ensure_file(CacheSources sources, std::string path, Md5Digest md5,
                                                    const services::Services& services);

// `ensure_file` for a table of contents, then `read_toc_file` on a blocking worker thread.
[[nodiscard]] Task<Result<std::vector<TocEntry>>> load_toc(CacheSources sources, std::string path,
                                                           Md5Digest md5, const services::Services& services);

} // namespace tovrin_net::sync
