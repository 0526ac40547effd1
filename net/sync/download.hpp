// Download runs of the content sync (module tovrin_net::sync): `download_jobs` fetches one list of files
// (the required bundles, the optional bundles or the loose files of a sync) from all ranked mirrors at once
// with a pool of `mirror_worker`s, max(parallel, 1) per mirror, that share one job queue. A worker takes the
// next job, fetches it from its own mirror, stores it (a bundle unpacked with its index record, any other
// file as fetched) and counts it; a failed job goes to the back of the queue until its third failure; a
// mirror that answers 403, 404 or 410 is dropped for the rest of the preparation; an idle worker duplicates
// the oldest straggling download of a mirror less than half as fast as its own, and the first copy to land
// wins. The workers of a run are one task group: they run on the strand of the task that awaits the run
// (never in parallel), and the stores run on the blocking worker threads.
#pragma once

#include "core/runtime/runtime.hpp"
#include "net/mirror/mirror.hpp"
#include "net/services/services.hpp"
#include "net/sync/records.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tovrin_net::sync {

// A straggler must have been downloading at least this long before an idle worker duplicates it.
inline constexpr std::chrono::milliseconds kStragglerAge{1500};
// How often an idle worker looks for work again.
inline constexpr std::chrono::milliseconds kIdlePoll{250};
// Failed attempts after which a job fails for good.
inline constexpr std::uint8_t kJobAttempts = 3;
// Attempts of the content-server fetch inside one job attempt.
inline constexpr std::uint32_t kFetchAttempts = 2;
// Workers per connection a run opens to a mirror.
inline constexpr std::uint64_t kWorkersPerConnection = 2;

// The job an idle worker of mirror `own` should duplicate, given every mirror's speed key: among the jobs
// not yet landed with exactly one download, not yet duplicated, on another mirror with a valid index,
// running at least 1.5 s, whose mirror's key is below 2^63 and less than half of `own`'s key, the one that
// started first.
[[nodiscard]] std::optional<std::uint32_t>
pick_straggler(const std::map<std::uint32_t, JobFlights>& in_flight, std::span<const std::uint64_t> keys,
               std::uint64_t own, TimePoint now);

// One worker of a run: takes jobs until its mirror is marked failed, or the queue is empty and nothing of
// the run is in flight. Never fails; files it gives up on go to the run's failures. The clock of its waits
// and the file system of its stores come from `services`, which must outlive the run, including stores
// still running on blocking threads after an abort.
tovrin_core::runtime::Task<void>
mirror_worker(std::uint64_t mirror_index, std::shared_ptr<const SyncRequest> request,
              std::shared_ptr<SyncProgress> progress, std::shared_ptr<mirror::MirrorStat> mirror,
              std::shared_ptr<DownloadRun> run, const services::Services& services);

// Fetches the jobs (their ids set to their list positions) over every mirror of the request, waits for all
// workers, then closes the run: jobs left in the queue fail with "no mirror has it" after the workers'
// failures; the failures are added to the progress record's `failed` and appended to the report, the run's
// downloads to the report's `downloaded`. Aborting the awaiting task aborts every worker.
// The files a run stored are made durable before it returns (one flush of the cache's file system, not
// one per file).
tovrin_core::runtime::Task<void> download_jobs(JobList jobs, std::shared_ptr<const SyncRequest> request,
                                               std::shared_ptr<SyncProgress> progress, SyncReport& report,
                                               const services::Services& services);

// Two lists in one run, the second queued behind the first, so that the transfer slots stay busy from the
// first list's last files into the second's. `first_done` runs once, on the run's strand, when every job
// of the first list has ended (stored or failed for good); at the start when that list is empty. The ids
// count on through the second list.
tovrin_core::runtime::Task<void> download_stages(JobList first, JobList second,
                                                 std::function<void()> first_done,
                                                 std::shared_ptr<const SyncRequest> request,
                                                 std::shared_ptr<SyncProgress> progress, SyncReport& report,
                                                 const services::Services& services);

} // namespace tovrin_net::sync
