// Download runs and their mirror workers against one local HTTPS server that plays several mirrors (told
// apart by the Host header): the shared queue, retries across mirrors, dropping mirrors that lack a file,
// duplicating stragglers, the store of bundles and loose files, and the counters. Waits go through a
// fast-forwarding clock, so the 250 ms polls and the 1.5 s straggler age pass without real waiting.
#include "net/sync/download.hpp"

#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "net/http/http.hpp"
#include "net/mirror/mirror.hpp"
#include "net/store/folders.hpp"
#include "net/store/formats.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/game_world.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_services.hpp"
#include "tests/support/watching_fs.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace tovrin_net;
using namespace tovrin_net::sync;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
using tovrin_test::HttpsServer;
using tovrin_test::RecordedRequest;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;
using tovrin_test::TempDir;
namespace tlog = tovrin_core::log;
namespace stdfs = std::filesystem;

namespace {

// ------------------------------------------------------------------------------------ straggler choice

JobFlights one_download(std::uint64_t mirror, TimePoint started, bool duplicated = false) {
    // One record is the normal state of a running job. A second record, the duplicated flag or
    // landed each rule a job out, and the cases below set them one at a time.
    JobFlights flights;
    flights.records.push_back(
        InFlight{DownloadJob{}, started, std::make_shared<CancelFlag>(), mirror, duplicated});
    return flights;
}

// The keys are mirror speeds, looked up by mirror index, and larger means faster. A job qualifies
// when its single download is at least 1.5 s old and the asking mirror's key is more than twice
// the key of the mirror serving it. Each case changes one of these conditions, so a failing label
// points to the rule that broke.
TEST(PickStraggler, TakesTheOldestEligibleDownloadOfAMuchSlowerMirror) {
    const TimePoint t0{};
    // A download started at t0 is 10 s old, far past the age limit, so the cases that use t0 are
    // decided by something other than age.
    const TimePoint now = t0 + 10s;
    struct Case {
        const char* what;
        std::map<std::uint32_t, JobFlights> in_flight;
        std::vector<std::uint64_t> keys;
        std::uint64_t own;
        TimePoint now;
        std::optional<std::uint32_t> expected;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, std::vector<std::pair<std::uint32_t, JobFlights>> flights,
                   std::vector<std::uint64_t> keys, std::uint64_t own, TimePoint at,
                   std::optional<std::uint32_t> expected) {
        Case c{what, {}, std::move(keys), own, at, expected};
        for (auto& [id, f] : flights) {
            c.in_flight.emplace(id, std::move(f));
        }
        cases.push_back(std::move(c));
    };
    add("three times slower, 1.4 s", {{7, one_download(1, now - 1400ms)}}, {300, 100}, 0, now, std::nullopt);
    add("three times slower, 1.5 s", {{7, one_download(1, now - 1500ms)}}, {300, 100}, 0, now, 7);
    // One nanosecond short of the limit. An age rounded to milliseconds would read 1500 and pass.
    add("1.499999999 s is not enough", {{7, one_download(1, now - 1499999999ns)}}, {300, 100}, 0, now,
        std::nullopt);
    // The comparison is strict: twice 100 is 200, which is not below 200. With 201 in the next
    // case it is, and the job is taken.
    add("exactly half as fast", {{7, one_download(1, t0)}}, {200, 100}, 0, now, std::nullopt);
    add("a little less than half", {{7, one_download(1, t0)}}, {201, 100}, 0, now, 7);
    add("own mirror", {{7, one_download(0, t0)}}, {300, 100}, 0, now, std::nullopt);
    add("already duplicated", {{7, one_download(1, t0, true)}}, {300, 100}, 0, now, std::nullopt);
    // Index 5 with only two keys must make the job ineligible, not read past the end of the list.
    add("mirror index out of range", {{7, one_download(5, t0)}}, {300, 100}, 0, now, std::nullopt);
    // The asking mirror has index 9 and only two keys exist, so its speed is 0. Even against a
    // mirror with key 0 it does not win, since 0 is not more than twice 0.
    add("own index out of range counts as speed 0", {{7, one_download(1, t0)}}, {300, 0}, 9, now,
        std::nullopt);
    // Doubling 2^63 in 64 bits wraps to 0, which would make this mirror look infinitely slow. The
    // job must be refused even for the largest possible own key.
    add("key at 2^63 never qualifies", {{7, one_download(1, t0)}}, {~0ull, 1ull << 63}, 0, now, std::nullopt);
    // The difference is minus 5 s. Read as an unsigned number it would be a huge age and the job
    // would be duplicated.
    add("start in the future counts as age 0", {{7, one_download(1, now + 5s)}}, {300, 100}, 0, now,
        std::nullopt);
    {
        JobFlights two = one_download(1, t0);
        // Neither record carries the duplicated flag, so the number of records alone has to rule
        // the job out.
        two.records.push_back(InFlight{DownloadJob{}, t0, std::make_shared<CancelFlag>(), 2, false});
        add("two downloads running", {{7, std::move(two)}}, {300, 100, 100}, 0, now, std::nullopt);
    }
    {
        JobFlights landed = one_download(1, t0);
        // A landed job can still have a record while its download winds down. Duplicating it would
        // fetch a file that is already stored.
        landed.landed = true;
        add("landed, its download ending", {{7, std::move(landed)}}, {300, 100}, 0, now, std::nullopt);
    }
    // The ages are 8 s, 9 s and 7 s for jobs 3, 5 and 9. Job 5 wins although the map visits job 3
    // first, so the search cannot stop at the first eligible job.
    add("oldest wins",
        {{3, one_download(1, t0 + 2s)}, {5, one_download(2, t0 + 1s)}, {9, one_download(1, t0 + 3s)}},
        {300, 100, 100}, 0, now, 5);
    // The map visits ids in ascending order, so replacing the choice only for a strictly older
    // start leaves job 3 in place.
    add("equal start keeps the first visited", {{3, one_download(1, t0)}, {5, one_download(2, t0)}},
        {300, 100, 100}, 0, now, 3);
    for (const auto& c : cases) {
        EXPECT_EQ(pick_straggler(c.in_flight, c.keys, c.own, c.now), c.expected) << c.what;
    }
}

// ------------------------------------------------------------------------------------------- runs

// Real time, fast-forwarded: every sleep waits one real millisecond and moves the clock on by the rest, so
// polls and back-offs take no time while real transfers keep their real durations.
class FastClock final : public Clock {
  public:
    // The skipped time only grows, so this clock never runs backwards and ages taken from it are
    // at least the real ones.
    [[nodiscard]] TimePoint now() const override {
        return std::chrono::steady_clock::now() + skipped_.load();
    }
    Task<void> sleep(Duration d) override {
        // The timer runs on the calling coroutine's own executor, so a worker on a strand resumes
        // on that strand, and other coroutines can run during the real millisecond.
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        // A 250 ms poll waits 1 ms and adds 249 ms. A sleep of 1 ms or less adds nothing, which
        // keeps the skipped amount from going negative.
        if (d > 1ms) {
            skipped_.store(skipped_.load() + (d - 1ms));
        }
    }

  private:
    std::atomic<Duration> skipped_{Duration::zero()};
};

// Wraps raw bytes in the container form that bundles are downloaded in. Bundle tests serve the
// packed bytes and compare the cache with the raw ones.
std::string packed(const std::string& raw) {
    const auto bytes =
        store::pack_container(store::ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    return std::string(bytes.begin(), bytes.end());
}

class DownloadRunTest : public ::testing::Test {
  protected:
    HttpsServer server;
    // Takes the server in its constructor, so it has to be declared after it.
    ScopedTestNetwork net{server};
    Runtime rt{4};
    TempDir dir;
    std::shared_ptr<Clock> clock = std::make_shared<FastClock>();
    std::shared_ptr<SyncProgress> progress = std::make_shared<SyncProgress>();
    // The run gets this by reference, so it must stay alive until the run has ended. Results are
    // added to what is already there, as the test without mirrors shows.
    SyncReport report;

    // Files served by every mirror (remote path -> bytes), and per-host replies that replace them.
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::map<std::pair<std::string, std::string>, Reply> special; // (host, path)

    void SetUp() override {
        // Answers requests while tests may still be registering files, hence the lock around both
        // maps. A reply set for this host and path wins over the shared file.
        server.otherwise([this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            auto s = special.find({r.host, r.path});
            if (s != special.end()) {
                return s->second;
            }
            auto f = files.find(r.path);
            // A path that was never registered gets a 404, which a worker takes to mean that the
            // mirror lacks the file.
            return f == files.end() ? Reply::with_status(404) : Reply::bytes(f->second);
        });
        stdfs::create_directories(env_dir() / "DSOClient" / "bundles");
    }

    stdfs::path env_dir() const { return dir.path() / "production"; }
    stdfs::path cache() const { return env_dir() / "DSOClient"; }

    // The two numbers preset the mirror's measured speed: 1000 bytes in 1000000 microseconds is
    // 1000 bytes per second. Deliveries are added to the byte count, so tests compare it with the
    // preset plus the file size. The returned pointer is shared with the run, which lets a test
    // read the failed flag afterwards.
    mirror::MirrorRef make_mirror(const std::string& host, std::uint64_t bytes = 0,
                                  std::uint64_t micros = 0) {
        auto endpoint = http::build_cdn_endpoint(rt.executor(), host, 2, tovrin_test::current_services());
        EXPECT_TRUE(endpoint.has_value());
        auto m = std::make_shared<mirror::MirrorStat>(*endpoint);
        m->bytes.store(bytes);
        m->micros.store(micros);
        return m;
    }

    // A loose file job whose bytes every mirror serves.
    DownloadJob loose(const std::string& path, const std::string& bytes) {
        const auto md5 = md5_digest(bytes);
        std::lock_guard lock(mutex);
        // This key must stay equal to what remote() builds, because replies are overridden and
        // requests counted under that path. The bytes are served exactly as given, so a bundle
        // test passes in an already packed container and the digest covers the packed form.
        files["/cdndata/" + path + "." + md5_display(md5) + ".nz"] = bytes;
        return DownloadJob{path, md5, 0, false, 0};
    }

    std::string remote(const DownloadJob& job) const {
        return "/cdndata/" + job.path + "." + md5_display(job.md5) + ".nz";
    }

    void answer(const std::string& host, const DownloadJob& job, Reply reply) {
        std::lock_guard lock(mutex);
        // A second answer for the same host and file replaces the first. Hosts without an entry go
        // on serving the registered bytes.
        special.insert_or_assign({host, remote(job)}, std::move(reply));
    }

    std::shared_ptr<SyncRequest> request(MirrorList mirrors, std::uint64_t parallel = 1) {
        auto r = std::make_shared<SyncRequest>();
        r->env_dir = env_dir();
        // The position in this list is the mirror index that workers and in-flight records use.
        r->mirrors = std::move(mirrors);
        r->parallel = parallel;
        return r;
    }

    void run(JobList jobs, std::shared_ptr<const SyncRequest> req) {
        // The services are built at each call, so a test can swap the clock member before it calls
        // run().
        const auto services = tovrin_test::test_services(clock);
        auto result = block_on(rt.executor(),
                               download_jobs(std::move(jobs), std::move(req), progress, report, services));
        ASSERT_TRUE(result.has_value());
    }

    // Counts one mirror's requests, whereas server.count() adds up the requests of all hosts for a
    // path.
    std::size_t requests_for(const std::string& host, const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests(path)) {
            n += r.host == host ? 1 : 0;
        }
        return n;
    }
};

constexpr const char* kA = "cdn1.drakensang.com";
constexpr const char* kB = "cdn2.drakensang.com";
constexpr const char* kC = "cdn3.drakensang.com";
constexpr const char* kD = "cdn4.drakensang.com";

TEST_F(DownloadRunTest, LooseFilesAreStoredAsFetchedAndCountedOnce) {
    JobList jobs;
    std::uint64_t bytes = 0;
    for (int i = 0; i < 20; ++i) {
        jobs.push_back(loose("res/f" + std::to_string(i) + ".dat", "contents " + std::to_string(i)));
        bytes += ("contents " + std::to_string(i)).size();
    }
    // Equal speeds, so neither mirror is more than twice as fast as the other and speed alone
    // gives no reason for a duplicate.
    auto a = make_mirror(kA, 1000, 1000000);
    auto b = make_mirror(kB, 1000, 1000000);
    // Real time: skipped time would make the downloads look slow and invite duplicates.
    clock = system_clock();
    run(jobs, request({a, b}, 3));
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.downloaded, 20u);
    EXPECT_EQ(progress->files_done.load(), 20u);
    EXPECT_EQ(progress->bytes_done.load(), bytes);
    EXPECT_EQ(progress->failed.load(), 0u);
    for (const auto& job : jobs) {
        EXPECT_EQ(tovrin_test::read_file(cache() / store::flat_cache_name(job.path, job.md5)),
                  files.at(remote(job)));
        // One request across both mirrors: no file was taken twice from the queue.
        EXPECT_EQ(server.count(remote(job)), 1u) << job.path;
    }
    // Both mirrors took work from the shared queue, and each was credited with what it delivered.
    EXPECT_GT(a->bytes.load(), 1000u);
    EXPECT_GT(b->bytes.load(), 1000u);
    // The files come to 210 bytes, ten of 10 and ten of 11, so the two counts must add up to 2210.
    // A file credited to both mirrors or to neither would break the sum.
    EXPECT_EQ(a->bytes.load() + b->bytes.load(), 2000u + bytes);
}

TEST_F(DownloadRunTest, ABundleIsStoredUnpackedWithItsIndexRecord) {
    const std::string unpacked =
        tovrin_test::make_bundle_bytes({{"data/x.bin", "xyz"}, {"data/y.bin", "12345"}});
    const std::string container = packed(unpacked);
    DownloadJob job = loose("bundles/required/b.nbd", container);
    // loose() leaves this false. Without it the container would be stored as fetched and no index
    // record would be expected.
    job.bundle = true;
    run({job}, request({make_mirror(kA)}));
    ASSERT_TRUE(report.failures.empty());
    // The name carries the digest of the downloaded container while the content is the unpacked
    // bundle, so hashing the cached file does not give the digest in its name.
    EXPECT_EQ(tovrin_test::read_file(cache() / store::flat_cache_name(job.path, job.md5)), unpacked);
    // The record's name is the job's path with slashes turned into underscores and the extension
    // changed to nbi.
    const std::string record = tovrin_test::read_file(cache() / "bundles" / "bundles_required_b.nbi");
    auto parsed = store::parse_index_record(
        store::ByteView(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->path, job.path);
    EXPECT_EQ(parsed->md5, job.md5);
    // The record keeps the packed size, the number of bytes transferred, not the size of the file
    // in the cache.
    EXPECT_EQ(parsed->download_size, container.size());
}

TEST_F(DownloadRunTest, AnEmptyListEndsAtOnce) {
    run({}, request({make_mirror(kA)}));
    EXPECT_EQ(report, SyncReport{});
    EXPECT_EQ(progress->snapshot(), ProgressSnapshot{});
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadRunTest, WithoutMirrorsEveryJobFailsInListOrder) {
    // Earlier results are put in first to show that a run appends its failures and leaves the
    // download count alone when it fetches nothing.
    report.failures.push_back(FileFailure{"earlier", "kept"});
    report.downloaded = 4;
    run({loose("a", "1"), loose("b", "2"), loose("c", "3")}, request({}));
    EXPECT_EQ(report.failures, (std::vector<FileFailure>{{"earlier", "kept"},
                                                         {"a", "no mirror has it"},
                                                         {"b", "no mirror has it"},
                                                         {"c", "no mirror has it"}}));
    EXPECT_EQ(report.downloaded, 4u);
    EXPECT_EQ(progress->failed.load(), 3u);
    EXPECT_EQ(progress->files_done.load(), 0u);
}

TEST_F(DownloadRunTest, ParallelZeroActsAsOne) {
    // Taken literally, 0 would start no worker, and both jobs would be left over and reported as
    // failed.
    run({loose("a", "1"), loose("b", "2")}, request({make_mirror(kA)}, 0));
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.downloaded, 2u);
}

TEST_F(DownloadRunTest, OneMirrorLackingTheFileIsDroppedAndNoMirrorHasIt) {
    tovrin_test::ScopedCapture capture;
    DownloadJob job = loose("a.txt", "a");
    answer(kA, job, Reply::with_status(404));
    auto a = make_mirror(kA);
    // The 404 drops the only mirror and the job goes back to the queue. No worker is left to take
    // it, so the run reports it as a leftover.
    run({job}, request({a}));
    EXPECT_TRUE(a->failed.load());
    EXPECT_EQ(report.failures, (std::vector<FileFailure>{{"a.txt", "no mirror has it"}}));
    EXPECT_EQ(progress->failed.load(), 1u);
    // A leftover job counts as failed but not as done. A job that a worker gives up on counts as
    // both, as in the next test.
    EXPECT_EQ(progress->files_done.load(), 0u);
    const auto dropped = capture.sink().with_message("mirror lacks a file, dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, tlog::Level::Warn);
    EXPECT_EQ(dropped[0].target, "tovrin_net::sync");
    EXPECT_EQ(*dropped[0].field("host"), kA);
    EXPECT_EQ(*dropped[0].field("path"), "a.txt");
    EXPECT_TRUE(capture.sink().with_message("file failed").empty());
}

// Each 410 drops its mirror and uses up one of the job's three attempts. The third ends the job
// with that reply's error, so the fourth mirror is never asked and keeps its place. Which mirror
// that is depends on scheduling, so the flags are summed, not checked by name.
TEST_F(DownloadRunTest, FourMirrorsLackingOneFileDropThreeAndTheFileFails) {
    tovrin_test::ScopedCapture capture;
    DownloadJob job = loose("gone.txt", "gone");
    for (const char* host : {kA, kB, kC, kD}) {
        answer(host, job, Reply::with_status(410));
    }
    auto a = make_mirror(kA), b = make_mirror(kB), c = make_mirror(kC), d = make_mirror(kD);
    run({job}, request({a, b, c, d}));
    int dropped = 0;
    for (const auto& m : {a, b, c, d}) {
        dropped += m->failed.load() ? 1 : 0;
    }
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(capture.sink().with_message("mirror lacks a file, dropped").size(), 3u);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].path, "gone.txt");
    EXPECT_NE(report.failures[0].message.find("410"), std::string::npos) << report.failures[0].message;
    const auto failed = capture.sink().with_message("file failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("error"), report.failures[0].message);
    EXPECT_EQ(progress->files_done.load(), 1u);
    EXPECT_EQ(progress->failed.load(), 1u);
    // One request per attempt: a mirror that says the file is gone is not asked again within the
    // attempt, unlike one that sends wrong bytes.
    EXPECT_EQ(server.count(remote(job)), 3u);
}

TEST_F(DownloadRunTest, AFileThatNeverMatchesItsDigestFailsAfterThreeAttempts) {
    DownloadJob job = loose("bad.txt", "the right bytes");
    answer(kA, job, Reply::bytes("the wrong bytes"));
    auto a = make_mirror(kA);
    run({job}, request({a}));
    // Wrong bytes do not mean that the mirror lacks the file, so it stays in use and gets all
    // three attempts.
    EXPECT_FALSE(a->failed.load());
    EXPECT_EQ(server.count(remote(job)), 6u); // two fetch attempts per job attempt
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_NE(report.failures[0].message.find("MD5"), std::string::npos) << report.failures[0].message;
    // Bytes counted during a fetch are taken back when the digest does not match.
    EXPECT_EQ(progress->bytes_done.load(), 0u);
    EXPECT_EQ(progress->files_done.load(), 1u);
    EXPECT_FALSE(stdfs::exists(cache() / store::flat_cache_name(job.path, job.md5)));
}

TEST_F(DownloadRunTest, AStoreThatFailsCountsAsAFailedAttempt) {
    // A valid container with a matching digest whose content is too short to be a bundle, so the
    // fetch succeeds and only the store step fails.
    const std::string not_a_bundle = packed("only twenty bytes...");
    DownloadJob job = loose("bundles/required/short.nbd", not_a_bundle);
    job.bundle = true;
    run({job}, request({make_mirror(kA)}));
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].path, job.path);
    EXPECT_NE(report.failures[0].message.find("truncated"), std::string::npos) << report.failures[0].message;
    // Three attempts with one fetch each. The digest matched, so there was no second fetch within
    // an attempt.
    EXPECT_EQ(server.count(remote(job)), 3u);
    // The bytes of copies that never landed are not counted.
    EXPECT_EQ(progress->bytes_done.load(), 0u);
    EXPECT_EQ(report.downloaded, 0u);
}

TEST_F(DownloadRunTest, WorkerFailuresComeBeforeTheJobsNoMirrorCouldTake) {
    DownloadJob bad = loose("bad.txt", "right");
    answer(kA, bad, Reply::bytes("wrong"));
    DownloadJob missing = loose("missing.txt", "m");
    // The delay keeps the 404 back until the other job has used up its attempts. An earlier 404
    // would drop the only mirror first, and both jobs would end as leftovers. Two jobs must be in
    // flight at once for this, hence the parallel value of 2.
    answer(kA, missing, Reply::with_status(404).delayed(300ms));
    run({bad, missing}, request({make_mirror(kA)}, 2));
    ASSERT_EQ(report.failures.size(), 2u);
    EXPECT_EQ(report.failures[0].path, "bad.txt");
    EXPECT_NE(report.failures[0].message, "no mirror has it");
    EXPECT_EQ(report.failures[1], (FileFailure{"missing.txt", "no mirror has it"}));
    EXPECT_EQ(progress->failed.load(), 2u);
}

TEST_F(DownloadRunTest, AWorkerOfAFailedMirrorReturnsBeforeTakingAJob) {
    auto a = make_mirror(kA);
    a->failed.store(true);
    auto req = request({a});
    auto run_state = std::make_shared<DownloadRun>();
    run_state->queue.push_back(loose("a", "1"));
    const auto services = tovrin_test::test_services(clock);
    auto result = block_on(rt.executor(), mirror_worker(0, req, progress, a, run_state, services));
    ASSERT_TRUE(result.has_value());
    // The job must stay queued, so that a worker of another mirror could still take it.
    EXPECT_EQ(run_state->queue.size(), 1u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadRunTest, AJobAlreadyDoneIsSkippedWhenPopped) {
    auto a = make_mirror(kA);
    auto req = request({a});
    auto run_state = std::make_shared<DownloadRun>();
    DownloadJob job = loose("a", "1");
    job.id = 4;
    run_state->queue.push_back(job);
    // Marks the job as landed while it is still queued, the state left when a job is requeued and
    // its duplicate then lands it.
    run_state->done.insert(4);
    const auto services = tovrin_test::test_services(clock);
    auto result = block_on(rt.executor(), mirror_worker(0, req, progress, a, run_state, services));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(run_state->queue.empty());
    EXPECT_TRUE(server.requests().empty());
    // Skipping is not a download: the copy that landed the file has already been counted.
    EXPECT_EQ(run_state->downloaded.load(), 0u);
}

// The abort lands while the file is being stored. The workers unwind on their own strand after the run's
// task has been aborted: the run must wait for them, or its end races their giving back.
TEST_F(DownloadRunTest, AnAbortedRunGivesBackTheBytesOfTheFileItWasStoring) {
    // The store outlives the aborted run: its file system must outlive the store.
    static tovrin_test::WatchingFs slow_store;
    slow_store.write_delay = 2s;
    // The file system is static and its counter keeps growing if the test is repeated in one
    // process, so only the increase is checked.
    const int writes_before = slow_store.writes_started.load();
    const std::string body(100000, 'q');
    DownloadJob job = loose("big.dat", body);
    static const auto services = tovrin_test::test_services(clock, slow_store);
    // Spawned instead of going through run(), which blocks until the end and gives no handle to
    // abort.
    auto task =
        spawn(rt.executor(), download_jobs({job}, request({make_mirror(kA)}), progress, report, services));
    // Fetched and counted; now being stored.
    ASSERT_TRUE(tovrin_test::eventually([&] {
        // Both conditions are needed: the byte count shows that the fetch is complete, and the
        // started write shows that the abort will land inside the store step.
        return progress->bytes_done.load() == body.size() &&
               slow_store.writes_started.load() == writes_before + 1;
    }));
    task.abort();
    ASSERT_TRUE(block_on(rt.executor(), task.join()).has_value());
    // Read once, without retrying: the join may only return after the workers have given their
    // bytes back.
    EXPECT_EQ(progress->bytes_done.load(), 0u);
    EXPECT_EQ(progress->files_done.load(), 0u);
    // The write already under way is not undone by the abort. It finishes after its delay and the
    // file appears, although the run counts nothing for it.
    EXPECT_TRUE(tovrin_test::eventually(
        [&] { return stdfs::exists(cache() / store::flat_cache_name(job.path, job.md5)); }));
}

// The slow mirror is first in the list, so its worker takes the only job; the fast mirror's idle worker
// duplicates it once it has run 1.5 s. The clock skips the 1.5 s in a few real milliseconds; the slow
// mirror's answers take seconds of real time, so that a loaded machine still lets the duplicate start
// first.
class StragglerTest : public DownloadRunTest {
  protected:
    const std::string body = std::string(64 * 1024, 's');
    DownloadJob job;
    mirror::MirrorRef slow, fast;

    void SetUp() override {
        DownloadRunTest::SetUp();
        job = loose("big.dat", body);
        // 1000 against 1000000 bytes per second, far beyond the factor of two that a duplicate
        // needs.
        slow = make_mirror(kA, 1000, 1000000);
        fast = make_mirror(kB, 1000000, 1000000);
    }

    // What download_jobs does with one job and the two mirrors, except that the fast mirror's worker
    // starts only once the slow mirror's worker is fetching the job.
    void run_slow_first() {
        // The order sets the indexes, slow 0 and fast 1, and must match the first argument of the
        // two workers below.
        auto req = request({slow, fast});
        auto state = std::make_shared<DownloadRun>();
        state->queue.push_back(job);
        // Both workers share the queue, the done set and the in-flight table, so they run on one
        // strand and never touch them at the same time.
        const Executor strand = as_strand(rt.executor());
        const auto services = tovrin_test::test_services(clock);
        auto first = spawn(strand, mirror_worker(0, req, progress, slow, state, services));
        // Measured in real time, because the fixture's clock jumps ahead with every sleep. If the
        // request never arrives, the loop ends after 20 s and the checks fail instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (server.count(remote(job)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        auto second = spawn(strand, mirror_worker(1, req, progress, fast, state, services));
        // The outer value tells that the task ran to its end, the inner one that the worker
        // succeeded. Both workers must be joined before their shared state is read.
        ASSERT_TRUE(block_on(rt.executor(), first.join()).value().has_value());
        ASSERT_TRUE(block_on(rt.executor(), second.join()).value().has_value());
        report.downloaded = state->downloaded.load();
        // Only failures recorded by workers are copied. Jobs still in the queue are not turned
        // into failures here, as a whole run would do.
        report.failures = state->failures;
    }
};

TEST_F(StragglerTest, ADuplicateThatCompletesFirstWinsAndTheFirstDownloadIsCancelled) {
    answer(kA, job, Reply::bytes(body).stall(1000));
    run_slow_first();
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.downloaded, 1u);
    EXPECT_EQ(progress->files_done.load(), 1u);
    // Two downloads of the same 65536 bytes ran, but the file is counted once, so whatever the
    // cancelled one had added is taken back.
    EXPECT_EQ(progress->bytes_done.load(), body.size());
    EXPECT_EQ(fast->bytes.load(), 1000000u + body.size());
    // A cancelled download earns its mirror no credit, and being cancelled is no reason to fetch
    // again, so each mirror sees one request.
    EXPECT_EQ(slow->bytes.load(), 1000u);
    EXPECT_EQ(requests_for(kA, remote(job)), 1u);
    EXPECT_EQ(requests_for(kB, remote(job)), 1u);
    EXPECT_EQ(tovrin_test::read_file(cache() / store::flat_cache_name(job.path, job.md5)), body);
}

TEST_F(StragglerTest, TheFirstDownloadCompletingCancelsItsDuplicate) {
    answer(kA, job, Reply::bytes(body).delayed(2s));
    answer(kB, job, Reply::bytes(body).stall(1000));
    run_slow_first();
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.downloaded, 1u);
    EXPECT_EQ(progress->files_done.load(), 1u);
    EXPECT_EQ(progress->bytes_done.load(), body.size());
    EXPECT_EQ(slow->bytes.load(), 1000u + body.size());
    EXPECT_EQ(fast->bytes.load(), 1000000u);
    // Shows that the duplicate really started. Without it the other checks would also hold if only
    // the slow mirror had been used.
    EXPECT_EQ(requests_for(kB, remote(job)), 1u);
}

TEST_F(StragglerTest, ADuplicateLackingTheFileDropsItsMirrorQuietly) {
    tovrin_test::ScopedCapture capture;
    answer(kA, job, Reply::bytes(body).delayed(2s));
    answer(kB, job, Reply::with_status(404));
    run_slow_first();
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.downloaded, 1u);
    // The mirror is dropped just as for a first download, but the job is neither requeued nor
    // failed, since its first download is still running.
    EXPECT_TRUE(fast->failed.load());
    EXPECT_FALSE(slow->failed.load());
    EXPECT_TRUE(capture.sink().with_message("mirror lacks a file, dropped").empty());
    EXPECT_EQ(requests_for(kB, remote(job)), 1u);
}

TEST_F(StragglerTest, AFileThatADuplicateLandsIsNeverReportedFailed) {
    // The first download is on its last attempt and fails while its duplicate is still running; the
    // duplicate then lands the file.
    job.attempts = kJobAttempts - 1;
    answer(kA, job, Reply::bytes("not the file").delayed(2s));
    answer(kB, job, Reply::bytes(body).delayed(4s));
    run_slow_first();
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.downloaded, 1u);
    // A used-up job must not be reported while another download of it is running, because a
    // failure once counted would stand beside the landed file.
    EXPECT_EQ(progress->failed.load(), 0u);
    EXPECT_EQ(progress->files_done.load(), 1u);
    EXPECT_EQ(progress->bytes_done.load(), body.size());
    // Wrong bytes are fetched again within the one attempt that is left, and no further attempt
    // follows.
    EXPECT_EQ(requests_for(kA, remote(job)), kFetchAttempts);
    EXPECT_EQ(requests_for(kB, remote(job)), 1u);
    EXPECT_EQ(tovrin_test::read_file(cache() / store::flat_cache_name(job.path, job.md5)), body);
}

TEST_F(StragglerTest, AJobRequeuedWhileItsDuplicateLandsItIsNeitherFetchedAgainNorFailed) {
    // The first mirror lacks the file: it is dropped and the job goes back to the queue while the duplicate
    // still runs. The duplicate lands it; its worker then finds the requeued job done.
    answer(kA, job, Reply::with_status(404).delayed(2s));
    answer(kB, job, Reply::bytes(body).delayed(4s));
    run_slow_first();
    EXPECT_TRUE(slow->failed.load());
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.downloaded, 1u);
    EXPECT_EQ(progress->files_done.load(), 1u);
    EXPECT_EQ(progress->bytes_done.load(), body.size());
    EXPECT_EQ(requests_for(kA, remote(job)), 1u);
    // The single request is the duplicate's own. A second would mean that the requeued job had
    // been fetched again.
    EXPECT_EQ(requests_for(kB, remote(job)), 1u);
}

TEST_F(StragglerTest, AMirrorOnlyTwiceAsSlowIsNotDuplicated) {
    // Now 500000 against 1000000 bytes per second. Twice the slower speed equals the faster one,
    // and the strict comparison refuses it.
    slow->bytes.store(500000);
    // In 300 real milliseconds the idle worker can poll many times, and six polls of 250 ms
    // already move the clock by 1.5 s. Age is therefore not what prevents the duplicate.
    answer(kA, job, Reply::bytes(body).delayed(300ms));
    run_slow_first();
    EXPECT_EQ(report.downloaded, 1u);
    EXPECT_EQ(requests_for(kB, remote(job)), 0u);
}

} // namespace
