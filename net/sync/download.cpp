#include "net/sync/download.hpp"

#include "core/dev_network/dev_network.hpp"
#include "core/log/log.hpp"
#include "net/http/http.hpp"
#include "net/store/folders.hpp"
#include "net/store/store.hpp"
#include "net/store/streamed.hpp"
#include "net/sync/toc.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

namespace tovrin_net::sync {

namespace rt = tovrin_core::runtime;
namespace tlog = tovrin_core::log;
namespace tfs = tovrin_core::fs;

namespace {

using mirror::MirrorRef;

std::uint64_t micros_between(TimePoint from, TimePoint to) {
    if (to <= from) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// The answers by which a mirror says that it does not hold a file.
bool lacks_file(const NetError& error) {
    const auto* status = error.get_if<NetError::Status>();
    return status && (status->status == 403 || status->status == 404 || status->status == 410);
}

// A fetched body stays counted in the progress record only when it is the copy that landed in the cache;
// otherwise (another copy won, the store failed, the task was aborted) its bytes go back out.
struct ProvisionalBytes {
    std::atomic<std::uint64_t>& counter;
    std::uint64_t bytes = 0;
    bool keep = false;

    ProvisionalBytes(std::atomic<std::uint64_t>& c, std::uint64_t n) : counter(c), bytes(n) {}
    ProvisionalBytes(const ProvisionalBytes&) = delete;
    ProvisionalBytes& operator=(const ProvisionalBytes&) = delete;
    ~ProvisionalBytes() {
        if (!keep && bytes != 0) {
            counter.fetch_sub(bytes);
        }
    }
};

// A job has ended for good (stored, or failed for the last time): the first list may be through.
void job_ended(DownloadRun& run, std::uint32_t id) {
    if (id >= run.first_stage) {
        return;
    }
    if (run.first_left.fetch_sub(1) == 1 && run.first_done) {
        auto done = std::exchange(run.first_done, nullptr);
        done();
    }
}

// What one worker holds between its steps.
struct Worker {
    std::uint64_t index = 0;
    std::shared_ptr<const SyncRequest> request;
    std::shared_ptr<SyncProgress> progress;
    MirrorRef mirror;
    std::shared_ptr<DownloadRun> run;
    const services::Services* services = nullptr;
};

enum class AttemptEnd { Stored, AlreadyDone, Failed };

struct AttemptResult {
    AttemptEnd end = AttemptEnd::Failed;
    std::optional<NetError> error;
};

AttemptResult failed_with(NetError error) {
    return AttemptResult{AttemptEnd::Failed, std::move(error)};
}

// Where a body is written as it arrives: a bundle unpacked with its index record, any other file unchanged
// under its versioned name.
http::BodyTargetMaker streamed_target(const Path& env_dir, const DownloadJob& job, tfs::FileSystem* fs) {
    return job.bundle ? store::bundle_target(env_dir, job.path, job.md5, *fs)
                      : store::cache_file_target(env_dir, job.path, job.md5, *fs);
}

// One attempt at a job: fetch from the worker's mirror, store, and count the file once it has landed.
// A duplicate counts its bytes privately: the first download's bytes are the live ones, and the duplicate's
// body is credited only when the last download of the job has ended (after the first one gave its bytes
// back), so the byte counter never holds one file twice.
rt::Task<AttemptResult> attempt_job(Worker w, DownloadJob job, bool duplicate,
                                    std::shared_ptr<CancelFlag> own, TimePoint started) {
    try {
        http::ByteCounter counter = duplicate ? std::make_shared<std::atomic<std::uint64_t>>(0)
                                              : http::ByteCounter(w.progress, &w.progress->bytes_done);
        auto fetch = http::fetch_cdn_file_into(w.mirror->endpoint, content_server_path(job.path, job.md5),
                                               job.md5, counter, kFetchAttempts, *w.services,
                                               streamed_target(w.request->env_dir, job, w.services->fs));
        auto body = co_await std::move(fetch);
        if (!body) {
            co_return failed_with(std::move(body.error()));
        }
        const std::uint64_t length = *body;
        ProvisionalBytes provisional{w.progress->bytes_done, duplicate ? 0 : length};

        // Two copies of one job that land together have both written the same verified bytes into the cache;
        // the first to be recorded counts the file, the other finds the job done.
        if (!w.run->done.insert(job.id)) {
            co_return AttemptResult{AttemptEnd::AlreadyDone, std::nullopt};
        }
        std::vector<std::shared_ptr<CancelFlag>> others;
        {
            std::lock_guard lock(w.run->in_flight_mutex);
            auto& flights = w.run->in_flight[job.id];
            for (const auto& record : flights.records) {
                if (record.cancel != own) {
                    others.push_back(record.cancel);
                }
            }
            if (duplicate) {
                flights.pending_bytes += length;
            }
            flights.landed = true;
            flights.pending_failure.reset();
        }
        for (auto& flag : others) {
            flag->set();
        }
        w.mirror->credit(length,
                         std::max<std::uint64_t>(micros_between(started, w.services->clock->now()), 1));
        w.progress->files_done.fetch_add(1);
        w.run->downloaded.fetch_add(1);
        provisional.keep = true;
        job_ended(*w.run, job.id);
        co_return AttemptResult{AttemptEnd::Stored, std::nullopt};
    } catch (...) {
        auto error = std::current_exception();
        if (rt::is_abort(error)) {
            throw;
        }
        // Anything else would leave the worker waiting for a flag that nobody sets.
        co_return failed_with(NetError::Background{rt::exception_text(error)});
    }
}

void ring_idle_bell(DownloadRun& run) {
    std::shared_ptr<CancelFlag> bell;
    {
        std::lock_guard lock(run.in_flight_mutex);
        bell = std::exchange(run.idle_bell, std::make_shared<CancelFlag>());
    }
    bell->set();
}

void record_failure(DownloadRun& run, SyncProgress& progress, std::uint32_t id, FileFailure failure) {
    tlog::warn(kSyncLogTarget, "file failed", tlog::field("path", failure.path),
               tlog::field("error", failure.message));
    progress.files_done.fetch_add(1);
    {
        std::lock_guard lock(run.failures_mutex);
        run.failures.push_back(std::move(failure));
    }
    job_ended(run, id);
}

// A failed download: the mirror may be dropped, the job goes back to the queue or fails for good.
void handle_failure(const Worker& w, DownloadJob job, bool duplicate, const NetError& error) {
    if (duplicate || w.run->done.contains(job.id)) {
        // The first download, or the copy that completed, decides the job's fate.
        if (lacks_file(error)) {
            w.mirror->failed.store(true);
        }
        return;
    }
    job.attempts = static_cast<std::uint8_t>(std::min<int>(job.attempts + 1, 255));
    if (lacks_file(error)) {
        tlog::warn(kSyncLogTarget, "mirror lacks a file, dropped", tlog::field("host", w.mirror->host()),
                   tlog::field("path", job.path));
        w.mirror->failed.store(true);
    }
    if (job.attempts >= kJobAttempts) {
        FileFailure failure{job.path, error.display()};
        {
            // A duplicate still running may yet land the file: it was stored, so it must not be reported
            // as failed. Whichever download of the job ends last settles it.
            std::lock_guard lock(w.run->in_flight_mutex);
            auto it = w.run->in_flight.find(job.id);
            if (it != w.run->in_flight.end() && it->second.records.size() > 1) {
                it->second.pending_failure = std::move(failure);
                return;
            }
        }
        record_failure(*w.run, *w.progress, job.id, std::move(failure));
        return;
    }
    {
        std::lock_guard lock(w.run->queue_mutex);
        w.run->queue.push_back(std::move(job));
    }
    ring_idle_bell(*w.run);
}

// The end of one download, also when the worker is aborted: the download's record goes; the last download
// of a job settles what the others left to it.
class FlightRecord {
  public:
    FlightRecord(const Worker& w, std::uint32_t id, std::shared_ptr<CancelFlag> flag)
        : w_(w), id_(id), flag_(std::move(flag)) {}
    FlightRecord(const FlightRecord&) = delete;
    FlightRecord& operator=(const FlightRecord&) = delete;

    ~FlightRecord() {
        // Unwinding an aborted run: only the record goes, nothing is counted or reported any more.
        const bool aborting = std::uncaught_exceptions() > 0;
        std::uint64_t credit = 0;
        std::optional<FileFailure> failure;
        std::shared_ptr<CancelFlag> bell;
        {
            std::lock_guard lock(w_.run->in_flight_mutex);
            auto it = w_.run->in_flight.find(id_);
            if (it == w_.run->in_flight.end()) {
                return;
            }
            auto& records = it->second.records;
            auto mine = std::find_if(records.begin(), records.end(),
                                     [&](const InFlight& r) { return r.cancel == flag_; });
            if (mine != records.end()) {
                records.erase(mine);
            }
            if (!records.empty()) {
                return;
            }
            credit = it->second.pending_bytes;
            failure = std::move(it->second.pending_failure);
            w_.run->in_flight.erase(it);
            if (w_.run->in_flight.empty()) {
                bell = std::exchange(w_.run->idle_bell, std::make_shared<CancelFlag>());
            }
        }
        if (bell) {
            bell->set();
        }
        if (aborting) {
            return;
        }
        if (credit != 0) {
            w_.progress->bytes_done.fetch_add(credit);
        }
        if (failure && !w_.run->done.contains(id_)) {
            record_failure(*w_.run, *w_.progress, id_, std::move(*failure));
        }
    }

  private:
    const Worker& w_;
    std::uint32_t id_;
    std::shared_ptr<CancelFlag> flag_;
};

// Makes what the run stored durable: one flush of the cache's file system. A store that cannot be flushed
// is still in the cache; the warning says that a power cut may yet damage it.
rt::Task<void> flush_cache(Path env_dir) {
    auto flush = [dso = env_dir / std::string(store::kCacheFolderName)]() -> Result<> {
        const int fd = ::open(dso.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0) {
            auto error = NetError::Io{dso, tfs::IoError::from_errno(errno)};
            if (fd >= 0) {
                ::close(fd);
            }
            return std::unexpected(NetError(std::move(error)));
        }
        ::close(fd);
        return {};
    };
    auto flushed = co_await store::run_blocking(std::move(flush));
    if (!flushed) {
        tlog::warn(kSyncLogTarget, "cache not flushed", tlog::field("error", flushed.error().display()));
    }
}

// Counts a worker as running from its start to the end of its unwinding: destroyed last, after every
// guard of its downloads has given its bytes back.
class RunningWorker {
  public:
    explicit RunningWorker(DownloadRun& run) : run_(run) { run_.workers_running.fetch_add(1); }
    RunningWorker(const RunningWorker&) = delete;
    RunningWorker& operator=(const RunningWorker&) = delete;
    ~RunningWorker() {
        if (run_.workers_running.fetch_sub(1) == 1 && run_.stopping.load()) {
            run_.workers_gone->set();
        }
    }

  private:
    DownloadRun& run_;
};

// Waits until the last worker of a stopping run has unwound. The caller has made itself deaf to its abort
// first: awaiting anything in an aborted task throws at once.
rt::Task<void> workers_unwound(DownloadRun& run) {
    if (run.workers_running.load() != 0) {
        auto gone = run.workers_gone->wait();
        co_await std::move(gone);
    }
}

std::optional<DownloadJob> take_from_queue(DownloadRun& run) {
    std::lock_guard lock(run.queue_mutex);
    while (!run.queue.empty()) {
        DownloadJob job = std::move(run.queue.front());
        run.queue.pop_front();
        if (!run.done.contains(job.id)) {
            return job;
        }
    }
    return std::nullopt;
}

std::optional<DownloadJob> take_straggler(const Worker& w) {
    std::vector<std::uint64_t> keys;
    keys.reserve(w.request->mirrors.size());
    for (const auto& m : w.request->mirrors) {
        keys.push_back(m ? m->speed_key() : 0);
    }
    std::lock_guard lock(w.run->in_flight_mutex);
    auto pick = pick_straggler(w.run->in_flight, keys, w.index, w.services->clock->now());
    if (!pick) {
        return std::nullopt;
    }
    auto& record = w.run->in_flight[*pick].records.front();
    record.duplicated = true;
    return record.job;
}

// Nothing when no download of the run is in flight any more; else the bell that ends an idle wait early.
std::shared_ptr<CancelFlag> idle_bell_while_busy(DownloadRun& run) {
    std::lock_guard lock(run.in_flight_mutex);
    return run.in_flight.empty() ? nullptr : run.idle_bell;
}

} // namespace

std::optional<std::uint32_t> pick_straggler(const std::map<std::uint32_t, JobFlights>& in_flight,
                                            std::span<const std::uint64_t> keys, std::uint64_t own,
                                            TimePoint now) {
    const std::uint64_t mine = own < keys.size() ? keys[own] : 0;
    std::optional<std::uint32_t> best;
    TimePoint best_started{};
    for (const auto& [id, flights] : in_flight) {
        // A job that has landed keeps its record until its download has wound down: nothing to take over.
        if (flights.records.size() != 1 || flights.landed) {
            continue;
        }
        const InFlight& record = flights.records.front();
        if (record.duplicated || record.mirror == own || record.mirror >= keys.size()) {
            continue;
        }
        const auto age = now > record.started ? now - record.started : rt::Duration::zero();
        if (age < kStragglerAge) {
            continue;
        }
        const std::uint64_t key = keys[record.mirror];
        if (key >= (std::uint64_t{1} << 63) || key * 2 >= mine) {
            continue;
        }
        if (!best || record.started < best_started) {
            best = id;
            best_started = record.started;
        }
    }
    return best;
}

rt::Task<void> mirror_worker(std::uint64_t mirror_index, std::shared_ptr<const SyncRequest> request,
                             std::shared_ptr<SyncProgress> progress,
                             std::shared_ptr<mirror::MirrorStat> mirror, std::shared_ptr<DownloadRun> run,
                             const services::Services& services) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    if (run->stopping.load()) {
        co_return;
    }
    const Worker w{mirror_index,      std::move(request), std::move(progress),
                   std::move(mirror), std::move(run),     &services};
    const RunningWorker running(*w.run);
    for (;;) {
        if (w.mirror->failed.load()) {
            co_return;
        }
        bool duplicate = false;
        std::optional<DownloadJob> job = take_from_queue(*w.run);
        if (!job) {
            job = take_straggler(w);
            duplicate = job.has_value();
        }
        if (!job) {
            auto bell = idle_bell_while_busy(*w.run);
            if (!bell) {
                co_return;
            }
            auto nap = w.services->clock->sleep(kIdlePoll);
            auto rung = bell->wait();
            co_await (std::move(nap) || std::move(rung));
            // A clock whose sleeps return at once must not keep the strand from the other workers.
            co_await asio::post(ex, asio::use_awaitable);
            continue;
        }

        const TimePoint started = w.services->clock->now();
        auto flag = std::make_shared<CancelFlag>();
        {
            std::lock_guard lock(w.run->in_flight_mutex);
            w.run->in_flight[job->id].records.push_back(InFlight{*job, started, flag, w.index, false});
        }
        FlightRecord record(w, job->id, flag);
        if (flag->is_set()) {
            continue;
        }
        auto attempt = attempt_job(w, *job, duplicate, flag, started);
        auto woken = flag->wait_in_race();
        auto winner = co_await (std::move(attempt) || std::move(woken));
        if (winner.index() != 0) {
            if (!std::get<1>(winner)) {
                // Both sides ended and the flag was never set: the worker itself is being aborted.
                throw asio::system_error(asio::error::operation_aborted);
            }
            continue; // another copy landed first
        }
        const AttemptResult& result = std::get<0>(winner);
        if (result.end == AttemptEnd::Failed && result.error) {
            handle_failure(w, std::move(*job), duplicate, *result.error);
        }
    }
}

rt::Task<void> download_jobs(JobList jobs, std::shared_ptr<const SyncRequest> request,
                             std::shared_ptr<SyncProgress> progress, SyncReport& report,
                             const services::Services& services) {
    auto run = download_stages(std::move(jobs), {}, nullptr, std::move(request), std::move(progress), report,
                               services);
    co_await std::move(run);
}

rt::Task<void> download_stages(JobList first, JobList second, std::function<void()> first_done,
                               std::shared_ptr<const SyncRequest> request,
                               std::shared_ptr<SyncProgress> progress, SyncReport& report,
                               const services::Services& services) {
    auto run = std::make_shared<DownloadRun>();
    std::uint32_t next_id = 0;
    for (auto* list : {&first, &second}) {
        for (auto& job : *list) {
            job.id = next_id++;
        }
        if (list == &first) {
            run->first_stage = next_id;
        }
    }
    run->queue = std::move(first);
    std::move(second.begin(), second.end(), std::back_inserter(run->queue));
    JobList().swap(second);
    run->first_left.store(run->first_stage);
    if (run->first_stage == 0) {
        if (first_done) {
            first_done();
        }
    } else {
        run->first_done = std::move(first_done);
    }

    // The workers interleave at their awaits but never run at the same time; aborting this task aborts them.
    // Each mirror's client opens `parallel` connections; twice as many workers keep a request waiting in the
    // client for every connection, so that a connection goes on the moment its body has arrived, while the
    // worker that fetched it still stores and checks it.
    const std::uint64_t per_mirror = kWorkersPerConnection * std::max<std::uint64_t>(request->parallel, 1);
    {
        rt::TaskGroup<void> workers(co_await asio::this_coro::executor);
        for (std::uint64_t m = 0; m < request->mirrors.size(); ++m) {
            for (std::uint64_t k = 0; k < per_mirror; ++k) {
                workers.spawn(mirror_worker(m, request, progress, request->mirrors[m], run, services));
            }
        }
        // An abort ends the join; the workers then still hold counted bytes that they give back as they
        // unwind, which must be over before the run's task ends.
        bool aborted = false;
        try {
            auto joined = workers.join();
            (void)co_await std::move(joined);
        } catch (...) {
            if (!rt::is_abort(std::current_exception())) {
                throw;
            }
            aborted = true;
        }
        if (aborted) {
            run->stopping.store(true);
            workers.abort();
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            auto unwound = workers_unwound(*run);
            co_await std::move(unwound);
            throw asio::system_error(asio::error::operation_aborted);
        }
    }

    std::vector<FileFailure> failures;
    {
        std::lock_guard lock(run->failures_mutex);
        failures = std::move(run->failures);
    }
    {
        std::lock_guard lock(run->queue_mutex);
        for (const auto& job : run->queue) {
            // A requeued job that a duplicate completed meanwhile was stored: it did not fail.
            if (!run->done.contains(job.id)) {
                failures.push_back(FileFailure{job.path, std::string(kNoMirrorHasIt)});
            }
        }
        run->queue.clear();
    }
    if (run->first_done) {
        // Jobs of the first list that no worker could take any more have ended now.
        std::exchange(run->first_done, nullptr)();
    }
    const auto count = static_cast<std::uint32_t>(
        std::min<std::size_t>(failures.size(), std::numeric_limits<std::uint32_t>::max()));
    progress->failed.fetch_add(count);
    report.downloaded += run->downloaded.load();
    report.failures.insert(report.failures.end(), std::make_move_iterator(failures.begin()),
                           std::make_move_iterator(failures.end()));
    if (run->downloaded.load() != 0) {
        auto flush = flush_cache(request->env_dir);
        co_await std::move(flush);
    }
}

} // namespace tovrin_net::sync
