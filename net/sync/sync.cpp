#include "net/sync/sync.hpp"

#include "core/log/log.hpp"
#include "net/store/folders.hpp"
#include "net/store/formats.hpp"
#include "net/store/store.hpp"
#include "net/sync/toc.hpp"

#include <asio/this_coro.hpp>

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovrin_net::sync {

namespace rt = tovrin_core::runtime;
namespace tlog = tovrin_core::log;
namespace tfs = tovrin_core::fs;

namespace {

std::uint32_t clamp_count(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// A new step: its "done" counters go back to zero before its totals are set, so that a reader never pairs
// the last step's progress with the new step's totals.
void start_step(SyncProgress& progress, std::uint64_t bytes_total, std::uint32_t files_total) {
    progress.bytes_done.store(0);
    progress.files_done.store(0);
    progress.bytes_total.store(bytes_total);
    progress.files_total.store(files_total);
}

// A directory of the root table that the sync makes current: `load` parses its table, otherwise only the
// table's cache file is made current.
struct PlannedDir {
    TocEntry entry;
    std::string table;
    bool load = false;
};

// A loaded directory: its path and its table's entries.
struct DirTable {
    std::string path;
    std::vector<TocEntry> entries;
};

// Makes one planned directory's table current; the loaded table when the directory is to be loaded.
rt::Task<Result<std::optional<DirTable>>> load_planned(PlannedDir dir, CacheSources sources,
                                                       std::shared_ptr<SyncProgress> progress,
                                                       const services::Services& services) {
    std::optional<DirTable> table;
    if (dir.load) {
        auto op = load_toc(std::move(sources), dir.table, dir.entry.md5, services);
        auto entries = co_await std::move(op);
        if (!entries) {
            co_return std::unexpected(std::move(entries.error()));
        }
        table.emplace(DirTable{dir.entry.path, std::move(*entries)});
    } else {
        auto op = ensure_file(std::move(sources), dir.table, dir.entry.md5, services);
        auto stored = co_await std::move(op);
        if (!stored) {
            co_return std::unexpected(std::move(stored.error()));
        }
    }
    progress->files_done.fetch_add(1);
    co_return table;
}

// Runs the planned directories, at most `limit` at a time, started in plan order; the loaded tables in
// finishing order. The first error ends them all.
rt::Task<Result<std::vector<DirTable>>> load_tables(std::vector<PlannedDir> plan, std::size_t limit,
                                                    CacheSources sources,
                                                    std::shared_ptr<SyncProgress> progress,
                                                    const services::Services& services) {
    rt::TaskGroup<Result<std::optional<DirTable>>> loads(co_await asio::this_coro::executor, limit);
    for (auto& dir : plan) {
        loads.spawn(load_planned(std::move(dir), sources, progress, services));
    }
    auto joined = rt::join_until_error(loads);
    auto done = co_await std::move(joined);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    std::vector<DirTable> tables;
    for (auto& table : *done) {
        if (table) {
            tables.push_back(std::move(*table));
        }
    }
    co_return tables;
}

// Whether a bundle is present and intact in this cache: its index record names it with this digest, and
// its versioned file has a readable table whose data ends exactly at the file's end. Reads only the record
// and the bundle's head. Gives the record's download size.
std::optional<std::uint32_t> cached_bundle(const Path& dso, const Path& bdir,
                                           const std::set<std::string>& names0,
                                           const std::set<std::string>& names_b, const TocEntry& entry,
                                           const std::string& versioned, tfs::FileSystem& fs) {
    std::string record_name = store::index_record_name(entry.path);
    if (!names_b.contains(record_name) || !names0.contains(versioned)) {
        return std::nullopt;
    }
    auto bytes = fs.read(store::path_join(bdir, std::move(record_name)));
    if (!bytes) {
        return std::nullopt;
    }
    auto record = store::parse_index_record(*bytes);
    if (!record || record->path != entry.path || record->md5 != entry.md5) {
        return std::nullopt;
    }
    auto table = store::read_bundle_table(store::path_join(dso, versioned));
    if (!table) {
        return std::nullopt;
    }
    auto end = store::bundle_data_end(table->header, table->bytes);
    if (!end || *end != table->file_len) {
        return std::nullopt;
    }
    return record->download_size;
}

// The cache folder's names: the listing taken before while it is current, else a new one.
Result<store::SharedNames> cache_names(const Path& dso, const store::SharedNames& listed, bool current,
                                       tfs::FileSystem& fs) {
    if (current) {
        return listed;
    }
    auto names = store::list_dir_names(dso, fs);
    if (!names) {
        return std::unexpected(std::move(names.error()));
    }
    return std::make_shared<const std::set<std::string>>(std::move(*names));
}

bool listed_anywhere(const std::vector<store::DirListing>& listings, const std::string& name) {
    return std::any_of(listings.begin(), listings.end(),
                       [&](const store::DirListing& l) { return l.names.contains(name); });
}

// Takes a loose file from another cache. A hard link shares the file with its owner, so only a plain file
// of the current user is taken (a temporary folder may be shared between users).
Result<> link_loose_copy(const Path& source, const Path& target, tfs::FileSystem& fs) {
    auto meta = fs.metadata(source);
    if (!meta || !meta->is_file() || meta->owner != ::geteuid()) {
        return std::unexpected(NetError::Local{"not a link source: " + source.string()});
    }
    return store::link_or_copy(source, target, fs);
}

} // namespace

void sync_phase_event(SyncProgress& progress, SyncPhase phase) {
    progress.phase.store(phase);
    tlog::info(kSyncLogTarget, "sync phase", tlog::field("phase", phase_name(phase)));
}

std::size_t table_load_limit(std::uint64_t parallel, std::size_t mirrors) {
    const std::uint64_t per_mirror = std::max<std::uint64_t>(parallel, 1);
    const std::uint64_t count = std::max<std::uint64_t>(mirrors, 1);
    const std::uint64_t product = per_mirror > std::numeric_limits<std::uint64_t>::max() / count
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : per_mirror * count;
    return static_cast<std::size_t>(std::max<std::uint64_t>(64, product));
}

rt::Task<std::expected<SyncReport, NetError>> sync_content(std::shared_ptr<const SyncRequest> request,
                                                           std::shared_ptr<SyncProgress> progress,
                                                           const services::Services& services) {
    tfs::FileSystem& fs = *services.fs;
    SyncReport report;

    // ------------------------------------------------------------------------------------ index step
    sync_phase_event(*progress, SyncPhase::Index);
    const Path dso = request->env_dir / std::string(store::kCacheFolderName);
    const Path bdir = store::bundles_dir(request->env_dir);
    {
        auto make_folders = [dso, bdir, fsp = &fs]() -> Result<> {
            for (const Path& folder : {dso, bdir}) {
                if (auto made = fsp->create_dirs(folder); !made) {
                    return std::unexpected(NetError::Io{folder, std::move(made.error())});
                }
            }
            return {};
        };
        auto made = co_await store::run_blocking(std::move(make_folders));
        if (!made) {
            co_return std::unexpected(std::move(made.error()));
        }
    }

    auto names0 = store::list_dir_names(dso, fs);
    if (!names0) {
        co_return std::unexpected(std::move(names0.error()));
    }
    // A listing of the cache folder stays its own until this run writes, links or deletes something there.
    // The later steps reuse it while it does: a re-sync over a complete cache lists 100,000 names once.
    bool listing_current = store::remove_partial(dso, *names0, fs) == 0;
    store::SharedNames listed = std::make_shared<const std::set<std::string>>(std::move(*names0));
    const store::SharedNames local_names = listed;
    const auto changes = std::make_shared<std::atomic<std::uint32_t>>(0);

    auto collect = store::collect_dir_listings_async(request->other_caches, services);
    auto collected = co_await std::move(collect);
    if (!collected) {
        co_return std::unexpected(std::move(collected.error()));
    }
    const store::Listings listings =
        std::make_shared<const std::vector<store::DirListing>>(std::move(*collected));

    CacheSources sources;
    sources.env_dir = request->env_dir;
    sources.mirrors = request->mirrors;
    sources.local_names = local_names;
    sources.other_caches = listings;
    sources.bytes_done = http::ByteCounter(progress, &progress->bytes_done);
    sources.linked = std::shared_ptr<std::atomic<std::uint32_t>>(progress, &progress->linked);
    sources.changes = changes;

    auto root_load = load_toc(sources, std::string(kRootTocPath), request->root_key, services);
    auto root = co_await std::move(root_load);
    if (!root) {
        co_return std::unexpected(std::move(root.error()));
    }

    // Every directory's table path is checked before any of them is fetched. A directory listed twice is
    // one table: planning it twice would count and load it twice.
    std::vector<PlannedDir> plan;
    std::set<std::pair<std::string, Md5Digest>> planned_dirs;
    for (const TocEntry& entry : *root) {
        if (entry.kind != EntryKind::Dir) {
            continue;
        }
        auto table = toc_path(entry.path);
        if (!table) {
            co_return std::unexpected(
                NetError::Local{std::string(kUnusableDirectory) + table.error().display()});
        }
        if (!planned_dirs.emplace(entry.path, entry.md5).second) {
            continue;
        }
        const bool bundle_dir = entry.path == kRequiredBundles || entry.path == kOptionalBundles;
        if (request->scope == Scope::Complete || bundle_dir) {
            plan.push_back(PlannedDir{entry, std::move(*table), true});
        } else if (!local_names->contains(store::flat_cache_name(*table, entry.md5))) {
            plan.push_back(PlannedDir{entry, std::move(*table), false});
        }
    }
    start_step(*progress, 0, clamp_count(plan.size()));

    auto tables_op =
        load_tables(std::move(plan), table_load_limit(request->parallel, request->mirrors.size()), sources,
                    progress, services);
    auto tables = co_await std::move(tables_op);
    if (!tables) {
        co_return std::unexpected(std::move(tables.error()));
    }
    listing_current = listing_current && changes->load() == 0;

    // ------------------------------------------------------------------------------------ bundle plan
    auto names_b = store::list_dir_names(bdir, fs);
    if (!names_b) {
        co_return std::unexpected(std::move(names_b.error()));
    }
    JobList required_jobs;
    JobList optional_jobs;
    std::uint64_t present = 0;
    // One job per cache file: a bundle listed twice must not have two writers.
    std::set<std::string> planned_files;
    for (const DirTable& dir : *tables) {
        const bool required = dir.path == kRequiredBundles;
        const bool optional = dir.path == kOptionalBundles && request->scope != Scope::Required;
        if (!required && !optional) {
            continue;
        }
        for (const TocEntry& entry : dir.entries) {
            if (entry.kind != EntryKind::File) {
                continue;
            }
            std::string versioned = store::flat_cache_name(entry.path, entry.md5);
            if (!planned_files.insert(versioned).second) {
                continue;
            }
            if (auto size = cached_bundle(dso, bdir, *local_names, *names_b, entry, versioned, fs)) {
                ++report.cached;
                present += *size;
                continue;
            }
            if (listed_anywhere(*listings, versioned)) {
                listing_current = false;
                auto link = store::link_from_other_cache_async(request->env_dir, entry.path, entry.md5,
                                                               listings, services);
                auto linked = co_await std::move(link);
                if (linked && *linked) {
                    ++report.linked;
                    progress->linked.fetch_add(1);
                    continue;
                }
            }
            DownloadJob job{entry.path, entry.md5, 0, true, 0};
            (required ? required_jobs : optional_jobs).push_back(std::move(job));
        }
    }
    if (required_jobs.empty() && optional_jobs.empty()) {
        start_step(*progress, 0, 0);
    } else {
        listing_current = false;
        const std::uint64_t manifest =
            request->scope == Scope::Required ? request->required_size : request->deploy_size;
        start_step(*progress, manifest > present ? manifest - present : 0,
                   clamp_count(required_jobs.size() + optional_jobs.size()));
    }
    tlog::info(kSyncLogTarget, "bundles planned", tlog::field("required", required_jobs.size()),
               tlog::field("optional", optional_jobs.size()), tlog::field("cached", report.cached),
               tlog::field("linked", report.linked));

    // The optional bundles queue behind the required ones in one run: the phase turns to Optional once the
    // last required bundle has ended, while the first optional ones are already on their way.
    sync_phase_event(*progress, SyncPhase::Required);
    {
        auto optional_phase = [progress] { sync_phase_event(*progress, SyncPhase::Optional); };
        auto run = download_stages(std::move(required_jobs), std::move(optional_jobs),
                                   std::move(optional_phase), request, progress, report, services);
        co_await std::move(run);
    }

    if (request->prune) {
        std::vector<TocEntry> keep;
        for (const DirTable& dir : *tables) {
            if (dir.path == kRequiredBundles || dir.path == kOptionalBundles) {
                keep.insert(keep.end(), dir.entries.begin(), dir.entries.end());
            }
        }
        auto names = cache_names(dso, listed, listing_current, fs);
        if (!names) {
            co_return std::unexpected(std::move(names.error()));
        }
        listed = std::move(*names);
        auto prune = store::prune_listed_async(dso, std::move(keep), listed, services);
        auto pruned = co_await std::move(prune);
        if (!pruned) {
            co_return std::unexpected(std::move(pruned.error()));
        }
        listing_current = *pruned == 0;
    } else {
        tlog::info(kSyncLogTarget, "a client runs from this cache; outdated bundles kept for now");
    }

    // ------------------------------------------------------------------------------------ loose step
    if (request->scope == Scope::Complete) {
        sync_phase_event(*progress, SyncPhase::Loose);
        auto names1 = cache_names(dso, listed, listing_current, fs);
        if (!names1) {
            co_return std::unexpected(std::move(names1.error()));
        }
        JobList loose_jobs;
        std::size_t covered_count = 0;
        {
            // The scan and the plan's index go before the downloads start: at 100,000 files they are a good
            // part of the sync's memory.
            auto scan = store::scan_cache_files_async(dso, *names1);
            auto covered = co_await std::move(scan);
            if (!covered) {
                co_return std::unexpected(std::move(covered.error()));
            }
            covered_count = covered->size();
            // A file listed twice makes one job. The entries stay in `tables` while this runs.
            std::set<std::pair<std::string_view, Md5Digest>> planned_loose;
            for (const DirTable& dir : *tables) {
                for (const TocEntry& entry : dir.entries) {
                    if (entry.kind != EntryKind::File || entry.path.starts_with("bundles/") ||
                        covered->contains({entry.path, entry.md5})) {
                        continue;
                    }
                    std::string versioned = store::flat_cache_name(entry.path, entry.md5);
                    if ((*names1)->contains(versioned) ||
                        !planned_loose.emplace(entry.path, entry.md5).second) {
                        continue;
                    }
                    if (auto copy = find_cached_copy(*listings, versioned)) {
                        auto link = [source = std::move(*copy), target = store::path_join(dso, versioned),
                                     fsp = &fs]() { return link_loose_copy(source, target, *fsp); };
                        auto linked = co_await store::run_blocking(std::move(link));
                        if (linked) {
                            ++report.linked;
                            progress->linked.fetch_add(1);
                            continue;
                        }
                    }
                    loose_jobs.push_back(DownloadJob{entry.path, entry.md5, 0, false, 0});
                }
            }
        }
        names1->reset();
        listed.reset();
        // The jobs hold what they need of the tables, which would otherwise stay through the downloads.
        std::vector<DirTable>().swap(*tables);
        start_step(*progress, 0, clamp_count(loose_jobs.size()));
        tlog::info(kSyncLogTarget, "loose files planned", tlog::field("loose", loose_jobs.size()),
                   tlog::field("covered", covered_count));
        auto run = download_jobs(std::move(loose_jobs), request, progress, report, services);
        co_await std::move(run);
    }

    sync_phase_event(*progress, SyncPhase::Done);
    tlog::info(kSyncLogTarget, "sync finished", tlog::field("downloaded", report.downloaded),
               tlog::field("cached", report.cached), tlog::field("linked", report.linked),
               tlog::field("failed", report.failures.size()));
    co_return report;
}

} // namespace tovrin_net::sync
