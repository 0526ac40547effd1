// The records the content sync shares between its parts and with its caller (module tovrin_net::sync):
// the request the caller builds (`SyncRequest`), the progress record it reads while the sync runs
// (`SyncProgress`, `SyncPhase`), the report of a finished sync (`SyncReport`), and the state that the mirror
// workers of one download run share (`DownloadJob`, `FileFailure`, `DownloadRun`, `InFlight`, `CancelFlag`).
// Beyond their fields they offer only small helpers: the phase names, a consistent progress snapshot, and
// the cancel flag's wait.
#pragma once

#include "core/runtime/runtime.hpp"
#include "core/scope/scope.hpp"
#include "net/net_error.hpp"
#include "net/store/store.hpp"
#include "net/sync/paths.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::mirror {
struct MirrorStat;
}

namespace tovrin_net::sync {

using tovrin_core::scope::Scope;
using TimePoint = tovrin_core::runtime::TimePoint;

inline constexpr std::string_view kSyncLogTarget = "tovrin_net::sync";
// The failure text of a job that no worker could take any more.
inline constexpr std::string_view kNoMirrorHasIt = "no mirror has it";

using MirrorList = std::vector<std::shared_ptr<mirror::MirrorStat>>;

// What the caller asks for; read-only for the whole sync.
struct SyncRequest {
    std::filesystem::path env_dir; // content root / environment; the cache is env_dir/"DSOClient"
    std::vector<std::filesystem::path> other_caches; // link sources, in search order
    MirrorList mirrors;                              // fastest first
    Md5Digest root_key;                              // the digest of the root table of contents
    std::uint64_t parallel = 0;                      // downloads in flight per mirror (0 acts as 1)
    std::uint64_t deploy_size = 0;                   // bytes of all content, from the game manifest
    std::uint64_t required_size = 0;                 // bytes of the required content
    bool prune = true;                               // false while a game client runs from this cache
    Scope scope = Scope::Full;
};

enum class SyncPhase : std::uint8_t { Idle = 0, Index = 1, Required = 2, Optional = 3, Loose = 4, Done = 5 };

// "Idle", "Index", "Required", "Optional", "Loose", "Done".
[[nodiscard]] std::string_view phase_name(SyncPhase phase);

// The counters of one consistent read of the progress record.
struct ProgressSnapshot {
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
    std::uint32_t linked = 0;
    std::uint32_t failed = 0;
    SyncPhase phase = SyncPhase::Idle;

    friend bool operator==(const ProgressSnapshot&, const ProgressSnapshot&) = default;
};

// The shared progress record: created zeroed by the caller, updated by the sync while the caller reads it.
// Every field is atomic on its own. A step resets its "done" counters before it sets its totals, so a reader
// that reads a total before the matching "done" counter never sees more done than the step's total.
struct SyncProgress {
    std::atomic<std::uint64_t> bytes_done{0};  // bytes fetched in the current step
    std::atomic<std::uint64_t> bytes_total{0}; // bytes the step expects; 0 when it cannot tell
    std::atomic<std::uint32_t> files_done{0};  // files of the step that ended (fetched or failed for good)
    std::atomic<std::uint32_t> files_total{0};
    std::atomic<std::uint32_t> linked{0}; // files taken from another cache, whole sync
    std::atomic<std::uint32_t> failed{0}; // files failed for good, whole sync
    std::atomic<SyncPhase> phase{SyncPhase::Idle};

    // The counters read so that the "done" figures belong to the totals beside them (the totals are read
    // before and after them, and again when a step changed in between).
    [[nodiscard]] ProgressSnapshot snapshot() const;
};

// One file that a run gave up on.
struct FileFailure {
    std::string path;
    std::string message; // the last error's display text, or "no mirror has it"

    friend bool operator==(const FileFailure&, const FileFailure&) = default;
};

// What a successful sync returns.
struct SyncReport {
    std::vector<FileFailure> failures; // in the order recorded
    std::uint32_t downloaded = 0;      // files fetched by the download runs
    std::uint32_t cached = 0;          // bundles found present and intact in this cache
    std::uint32_t linked = 0;          // bundles and loose files taken from another cache

    friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// One file to fetch.
struct DownloadJob {
    std::string path;
    Md5Digest md5;        // also names the file on the content servers and in the cache
    std::uint32_t id = 0; // position in its run's list, set when the run starts
    bool bundle = false;  // stored unpacked with its index record, else stored as fetched
    std::uint8_t attempts = 0;

    friend bool operator==(const DownloadJob&, const DownloadJob&) = default;
};

// A run's jobs in order. A deque grows without copying what it holds, and a run takes it over whole as its
// queue: at 100,000 files a list copied or grown by reallocation held its jobs twice for a moment.
using JobList = std::deque<DownloadJob>;

// A flag that one worker sets to stop another's download of the same job; setting it wakes the waiter at
// once. Shared between an `InFlight` record and the worker that downloads.
class CancelFlag {
  public:
    void set();
    [[nodiscard]] bool is_set() const { return set_.load(); }
    // Returns once the flag is set (at once when it already is). Aborting the waiting task ends the wait.
    tovrin_core::runtime::Task<void> wait();
    // The same as one side of a race: true once the flag is set, false when the wait was cancelled (the
    // other side won, or the task was aborted, which the caller tells apart), without the exception that
    // `wait` ends with then.
    tovrin_core::runtime::Task<bool> wait_in_race();

  private:
    // A receiver woken when the flag is set; none when it already is.
    std::optional<tovrin_core::runtime::OneshotReceiver<bool>> enlist();

    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::vector<tovrin_core::runtime::OneshotSender<bool>> wakers_;
};

// One download in progress.
struct InFlight {
    DownloadJob job;
    TimePoint started;
    std::shared_ptr<CancelFlag> cancel;
    std::uint64_t mirror = 0; // index of the downloading worker's mirror in the request's list
    bool duplicated = false;  // an idle worker has started a second download of this job
};

// Everything kept about one job while downloads of it run: the records, and what settles the job between
// them. A copy that completes while another download of the job is still running leaves its byte credit
// and a pending failure to whichever download ends last, so that the counters never count a file twice.
struct JobFlights {
    std::vector<InFlight> records;
    std::uint64_t pending_bytes = 0;            // a duplicate's body, credited when the last download ends
    std::optional<FileFailure> pending_failure; // recorded when the last download ends without the file
    bool landed = false;                        // a copy is in the cache; the records only wait to go
};

// The state all workers of one run share. Each part has its own lock, never held across an await; lock
// order `queue` before `done`.
struct DownloadRun {
    std::mutex failures_mutex;
    std::vector<FileFailure> failures;
    std::mutex queue_mutex;
    JobList queue;
    std::mutex in_flight_mutex;
    std::map<std::uint32_t, JobFlights> in_flight;
    store::DoneSet done;
    std::atomic<std::uint32_t> downloaded{0};
    // Rung (set, then replaced by a fresh one, under `in_flight_mutex`) when a job goes back to the queue
    // or the last download ends, so that idle workers look again at once instead of at their next poll.
    std::shared_ptr<CancelFlag> idle_bell = std::make_shared<CancelFlag>();
    // A run may carry two lists, the second queued behind the first: the jobs with ids below
    // `first_stage` are the first list, `first_left` of them have not ended yet (stored or failed for
    // good), and `first_done` runs once when the last of them ends.
    std::uint32_t first_stage = 0;
    std::atomic<std::uint32_t> first_left{0};
    std::function<void()> first_done;
    // The workers running now. An aborted run sets `stopping` and waits for `workers_gone`, which the last
    // worker to unwind sets: the run's task ends only after every worker has given back what it counted.
    std::atomic<std::uint32_t> workers_running{0};
    std::atomic<bool> stopping{false};
    std::shared_ptr<CancelFlag> workers_gone = std::make_shared<CancelFlag>();
};

} // namespace tovrin_net::sync
