/*
 * Maintains a cache of bundles on disk: it unpacks containers into files named by flat path and
 * digest, writes an index record for each, takes over files from other caches by hard link, and
 * clears out partial and outdated files. Data is written before the record that describes it, both
 * when a container is loaded and when a file is linked. The name sets from list_dir_names feed the
 * scanning, linking and removal steps, so one listing can serve several of them, but it is a
 * snapshot and a listed file may be gone by the time it is used. The blocking functions do the
 * work, and the async ones at the end move their arguments into a job for run_blocking.
 */
#include "net/store/store.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "net/launch/launch.hpp"
#include "net/store/folders.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace tovrin_net::store {

namespace tlog = tovrin_core::log;
using tovrin_core::runtime::Task;

namespace {

// The size test comes first because the subtraction would wrap around for a name shorter than the
// suffix.
bool has_suffix(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// prune_listed compares this result with the front of names built by flat_cache_name, so both must
// flatten a path in the same way.
std::string flat_of(std::string_view path) {
    std::string flat(path);
    std::replace(flat.begin(), flat.end(), '/', '_');
    return flat;
}

Path cache_dir(const Path& env_dir) {
    return env_dir / std::string(kCacheFolderName);
}

// Whether a file in another cache may be taken: a plain file of this user (another user could have planted
// it in a shared temporary folder) holding a complete bundle (its data ends where the file ends), so that a
// half-written copy never spreads.
bool usable_link_source(const Path& source, fs::FileSystem& fs) {
    auto meta = fs.metadata(source);
    if (!meta || !meta->is_file() || meta->owner != ::geteuid()) {
        return false;
    }
    auto table = store::read_bundle_table(source);
    if (!table) {
        return false;
    }
    // The lengths must be equal, so a file with extra bytes after its data is refused just like
    // one that was cut short.
    auto end = store::bundle_data_end(table->header, table->bytes);
    return end && *end == table->file_len;
}

} // namespace

// The log target is overwritten whatever the caller set; the other options in `how` pass through
// unchanged. `how` is a copy, so the caller's object keeps its own value.
Result<> write_atomic(const Path& target, fs::ByteView bytes, fs::FileSystem& fs, fs::AtomicWrite how) {
    how.log_target = kLogTarget;
    if (auto written = fs::write_atomic(fs, target, bytes, how); !written) {
        return std::unexpected(NetError(std::move(written.error())));
    }
    return {};
}

Result<> write_atomic(const Path& target, fs::ByteView bytes, fs::FileSystem& fs) {
    return write_atomic(target, bytes, fs, fs::AtomicWrite{});
}

// Tries the cheapest way first: nothing to do, then a hard link, then a link after clearing the
// destination, and last a full copy. The copy serves cases where no link can be made, such as a
// source on another file system.
Result<> link_or_copy(const Path& source, const Path& destination, fs::FileSystem& fs) {
    // Deleting the destination to re-link it would delete the only name of a file linked onto itself.
    auto source_meta = fs.metadata(source);
    auto destination_meta = fs.metadata(destination);
    if (source_meta && destination_meta && source_meta->same_file(*destination_meta)) {
        return {};
    }
    if (fs.hard_link(source, destination)) {
        return {};
    }
    // A hard link cannot replace an existing name, so an occupied destination is removed and the
    // link is tried once more. From the removal on, the destination has no file until that link or
    // the copy succeeds.
    if (fs::exists(fs, destination)) {
        if (auto removed = fs.remove_file(destination); !removed) {
            return std::unexpected(NetError::Io{destination, removed.error()});
        }
        if (fs.hard_link(source, destination)) {
            return {};
        }
    }
    auto bytes = fs.read(source);
    if (!bytes) {
        return std::unexpected(NetError::Io{source, bytes.error()});
    }
    return write_atomic(destination, *bytes, fs);
}

// A folder that does not exist counts as empty, so callers need no check before the first use; any
// other listing error is returned. Names that are not valid UTF-8 are left out, which means the
// removal functions working from this set never touch such files.
Result<std::set<std::string>> list_dir_names(const Path& folder, fs::FileSystem& fs) {
    auto entries = fs.list_dir(folder);
    if (!entries) {
        if (entries.error().is_not_found()) {
            return std::set<std::string>{};
        }
        return std::unexpected(NetError::Io{folder, entries.error()});
    }
    std::set<std::string> names;
    for (auto& entry : *entries) {
        if (tovrin_core::text::is_valid_utf8(entry.name)) {
            names.insert(std::move(entry.name));
        }
    }
    return names;
}

// Returns how many removals were tried, not how many succeeded: with three matching names and one
// failed removal the result is 3. A failure is only logged, and the loop goes on with the next
// name.
std::size_t remove_partial(const Path& folder, const std::set<std::string>& names, fs::FileSystem& fs) {
    std::size_t tried = 0;
    for (const auto& name : names) {
        if (!has_suffix(name, kPartSuffix) && !has_suffix(name, kOldSuffix)) {
            continue;
        }
        ++tried;
        if (auto removed = fs.remove_file(folder / name); !removed) {
            tlog::debug(kLogTarget, "partial file not removed", tlog::field("name", name),
                        tlog::field("error", removed.error().display()));
        }
    }
    return tried;
}

// Fails only when the folder cannot be listed; files that could not be removed do not change the
// result.
Result<> clear_partials_blocking(const Path& folder, fs::FileSystem& fs) {
    auto names = list_dir_names(folder, fs);
    if (!names) {
        return std::unexpected(std::move(names.error()));
    }
    remove_partial(folder, *names, fs);
    return {};
}

// Keeps the order of `folders`, which matters because link_from_other_cache takes the first usable
// match. Folders that are empty or cannot be listed are dropped without an error.
std::vector<DirListing> collect_dir_listings(const std::vector<Path>& folders, fs::FileSystem& fs) {
    std::vector<DirListing> listings;
    for (const auto& folder : folders) {
        auto names = list_dir_names(folder, fs);
        if (!names || names->empty()) {
            continue;
        }
        listings.push_back(DirListing{folder, std::move(*names)});
    }
    return listings;
}

// Coverage is read from the tables inside the bundle files, not from the index records. A file
// whose table or entries cannot be read is skipped, so its contents simply do not count as
// covered. `names` must be a listing of `folder` itself.
CoveredSet scan_cache_files(const Path& folder, const std::set<std::string>& names) {
    CoveredSet covered;
    for (const auto& name : names) {
        // Flattening turns '/' into '_', so a path such as "bundles/a" is stored under a name that
        // begins with "bundles_".
        if (!name.starts_with("bundles_")) {
            continue;
        }
        auto table = store::read_bundle_table(folder / name);
        if (!table) {
            continue;
        }
        auto entries = store::bundle_entries(*table);
        if (!entries) {
            continue;
        }
        for (auto& entry : *entries) {
            covered.emplace(std::move(entry.name), entry.md5);
        }
    }
    return covered;
}

// Nothing is written until the container has unpacked and its header has been checked against the
// real unpacked size. The digest goes into the file name and the record but is not compared with
// the bytes here, so the caller must pass the one that belongs to this container.
Result<> load_bundle(const Path& env_dir, std::string_view path, const Md5Digest& md5, fs::ByteView container,
                     fs::FileSystem& fs) {
    auto unpacked = store::unpack_container(container);
    if (!unpacked) {
        return std::unexpected(NetError::Container{std::string(path), std::move(unpacked.error())});
    }
    if (auto header = store::check_bundle_header(*unpacked, unpacked->size()); !header) {
        return std::unexpected(NetError::Record{std::string(path), std::move(header.error())});
    }
    if (auto written = write_atomic(cache_dir(env_dir) / flat_cache_name(path, md5), *unpacked, fs);
        !written) {
        return written;
    }
    // The size recorded is that of the packed container, not of the unpacked file just written.
    return write_bundle_record(env_dir, path, md5, container.size(), fs);
}

Result<> write_bundle_record(const Path& env_dir, std::string_view path, const Md5Digest& md5,
                             std::uint64_t container_size, fs::FileSystem& fs) {
    // The record holds a 32-bit size, so a larger one is clamped: 4294967296 is stored as
    // 4294967295, where a plain cast would give 0.
    const store::IndexRecord record{std::string(path),
                                    static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                        container_size, std::numeric_limits<std::uint32_t>::max())),
                                    md5};
    // The record's name depends on the path alone, so writing a new version replaces the record of
    // the previous one.
    return write_atomic(bundles_dir(env_dir) / index_record_name(path), store::encode_index_record(record),
                        fs);
}

// Returns true once a file and its record are in place and false when no listing offers a usable
// one. A problem with a candidate moves the search on to the next folder, while a failure to write
// into this cache ends it with an error.
Result<bool> link_from_other_cache(const Path& env_dir, std::string_view path, const Md5Digest& md5,
                                   const std::vector<DirListing>& listings, fs::FileSystem& fs) {
    const std::string versioned = flat_cache_name(path, md5);
    const std::string record_name = index_record_name(path);
    for (const auto& listing : listings) {
        // This lookup in memory rules out most folders before any file is read.
        if (!listing.names.contains(versioned)) {
            continue;
        }
        auto bytes = fs.read(listing.dir / "bundles" / record_name);
        if (!bytes) {
            continue;
        }
        auto record = store::parse_index_record(*bytes);
        // The matching file name is not enough: the other cache's own record must parse and state
        // the same digest.
        if (!record || record->md5 != md5) {
            continue;
        }
        const Path source = listing.dir / versioned;
        if (!usable_link_source(source, fs)) {
            continue;
        }
        if (auto linked = link_or_copy(source, cache_dir(env_dir) / versioned, fs); !linked) {
            return std::unexpected(std::move(linked.error()));
        }
        // The other cache's record is passed on because it carries the container size, which
        // cannot be told from the unpacked file.
        if (auto written =
                write_atomic(bundles_dir(env_dir) / record_name, store::encode_index_record(*record), fs);
            !written) {
            return std::unexpected(std::move(written.error()));
        }
        return true;
    }
    return false;
}

Result<> prune_store(const Path& folder, const std::vector<sync::TocEntry>& entries, fs::FileSystem& fs) {
    auto names = list_dir_names(folder, fs);
    if (!names) {
        return std::unexpected(std::move(names.error()));
    }
    prune_listed(folder, entries, *names, fs);
    return {};
}

// Removes a file only if its flat path belongs to a listed entry and its digest is not current for
// any entry. Files of unlisted paths stay, so an empty `entries` removes nothing. The result
// counts attempts, including those that failed.
std::size_t prune_listed(const Path& folder, const std::vector<sync::TocEntry>& entries,
                         const std::set<std::string>& names, fs::FileSystem& fs) {
    // Two entries can share a flat name ("a/b" and "a_b"), or one path can be listed twice with two digests:
    // the current version of any entry is kept whichever entry is looked at.
    std::set<std::string> current;
    std::set<std::string> flats;
    for (const auto& entry : entries) {
        current.insert(flat_cache_name(entry.path, entry.md5));
        flats.insert(flat_of(entry.path));
    }
    // A version's name is its flat path, "._" and exactly 32 hex digits, so the flat path is everything
    // before the last 34 bytes.
    constexpr std::size_t kVersionLen = 2 + 32;
    std::size_t tried = 0;
    for (const auto& name : names) {
        // Names shorter than 34 bytes must be skipped here, or the subtraction below would wrap
        // around.
        if (name.size() < kVersionLen || current.contains(name)) {
            continue;
        }
        const std::string_view view(name);
        // For "bundles_a._" followed by 32 hex digits the name has 43 bytes: the first 9 are the
        // flat path "bundles_a", the separator is at 9 and the digest starts at 11.
        const std::string_view flat = view.substr(0, view.size() - kVersionLen);
        if (view.substr(flat.size(), 2) != "._" || !parse_md5_hex(view.substr(flat.size() + 2)) ||
            !flats.contains(std::string(flat))) {
            continue;
        }
        ++tried;
        if (auto removed = fs.remove_file(folder / name); !removed) {
            tlog::debug(kLogTarget, "outdated version not removed", tlog::field("name", name),
                        tlog::field("error", removed.error().display()));
        }
    }
    return tried;
}

// Decoding comes before anything on disk changes, so a bad archive leaves the target as it was.
// The packed copy is written last, and therefore only after the unpacked target has been written.
Result<> unpack_nz2(fs::ByteView packed, std::string_view archive_name, const Path& target, const Path& copy,
                    fs::FileSystem& fs) {
    auto decoded = store::decode_nz2(packed);
    if (!decoded) {
        return std::unexpected(NetError::Container{std::string(archive_name), std::move(decoded.error())});
    }
    if (auto freed = launch::move_aside(target, fs); !freed) {
        return freed;
    }
    if (auto written = write_atomic(target, *decoded, fs); !written) {
        return written;
    }
    return write_atomic(copy, packed, fs);
}

// Returns true only for the first insertion of an id. Test and set happen under one lock, so two
// threads with the same id cannot both get true.
bool DoneSet::insert(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (id >= ids_.size()) {
        // Growth at least doubles the size: with 4 slots, id 4 gives 8 and id 100 gives 101.
        // Memory follows the largest id rather than the number of ids, so ids should stay dense.
        // The id is widened before adding 1 so that the largest 32-bit id does not wrap to 0.
        ids_.resize(std::max<std::size_t>(std::size_t{id} + 1, ids_.size() * 2));
    }
    if (ids_[id]) {
        return false;
    }
    ids_[id] = true;
    return true;
}

// An id beyond the current size was never inserted, so the answer is false and nothing grows.
bool DoneSet::contains(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    return id < ids_.size() && ids_[id];
}

// ------------------------------------------------------------------------------------------- async

Task<Result<>> clear_partials_async(Path folder, const Services& services) {
    // The job owns the folder and its own copy of `services.fs`, so it does not refer to the
    // `services` object while it runs. `services` is a reference, however, and must still be alive
    // when this line executes. The functions below follow the same pattern.
    auto job = [folder = std::move(folder), fs = services.fs] {
        return clear_partials_blocking(folder, *fs);
    };
    co_return co_await run_blocking(std::move(job));
}

Task<Result<std::vector<DirListing>>> collect_dir_listings_async(std::vector<Path> folders,
                                                                 const Services& services) {
    auto job = [folders = std::move(folders), fs = services.fs] {
        return collect_dir_listings(folders, *fs);
    };
    co_return co_await run_blocking(std::move(job));
}

Task<Result<CoveredSet>> scan_cache_files_async(Path folder, std::set<std::string> names) {
    auto job = [folder = std::move(folder), names = std::move(names)] {
        return scan_cache_files(folder, names);
    };
    co_return co_await run_blocking(std::move(job));
}

// Shares one listing between jobs instead of copying the set. `names` is dereferenced without a
// test, so it must not be null.
Task<Result<CoveredSet>> scan_cache_files_async(Path folder, SharedNames names) {
    auto job = [folder = std::move(folder), names = std::move(names)] {
        return scan_cache_files(folder, *names);
    };
    co_return co_await run_blocking(std::move(job));
}

Task<Result<>> load_bundle_async(Path env_dir, std::string path, Md5Digest md5, fs::Bytes container,
                                 const Services& services) {
    // The container is moved all the way into the job, so its bytes are not duplicated on the way
    // to unpacking.
    auto job = [env_dir = std::move(env_dir), path = std::move(path), md5, container = std::move(container),
                fs = services.fs] { return load_bundle(env_dir, path, md5, container, *fs); };
    co_return co_await run_blocking(std::move(job));
}

Task<Result<bool>> link_from_other_cache_async(Path env_dir, std::string path, Md5Digest md5,
                                               Listings listings, const Services& services) {
    auto job = [env_dir = std::move(env_dir), path = std::move(path), md5, listings = std::move(listings),
                fs = services.fs]() -> Result<bool> {
        // Null listings count as no other caches, which makes the result false. The static empty
        // vector lets both arms of the choice be bound by reference, so the shared listings are
        // not copied.
        static const std::vector<DirListing> none;
        return link_from_other_cache(env_dir, path, md5, listings ? *listings : none, *fs);
    };
    co_return co_await run_blocking(std::move(job));
}

Task<Result<>> prune_store_async(Path folder, std::vector<sync::TocEntry> entries, const Services& services) {
    auto job = [folder = std::move(folder), entries = std::move(entries), fs = services.fs] {
        return prune_store(folder, entries, *fs);
    };
    co_return co_await run_blocking(std::move(job));
}

Task<Result<std::size_t>> prune_listed_async(Path folder, std::vector<sync::TocEntry> entries,
                                             SharedNames names, const Services& services) {
    // prune_listed has no error of its own to report, so a failed result can come only from
    // running the job. `names` must not be null.
    auto job = [folder = std::move(folder), entries = std::move(entries), names = std::move(names),
                fs = services.fs] { return prune_listed(folder, entries, *names, *fs); };
    co_return co_await run_blocking(std::move(job));
}

Task<Result<>> unpack_nz2_async(fs::Bytes packed, std::string archive_name, Path target, Path copy,
                                const Services& services) {
    auto job = [packed = std::move(packed), archive_name = std::move(archive_name),
                target = std::move(target), copy = std::move(copy),
                fs = services.fs] { return unpack_nz2(packed, archive_name, target, copy, *fs); };
    co_return co_await run_blocking(std::move(job));
}

} // namespace tovrin_net::store
