// End-to-end syncs of a generated game world (bundles, loose files, directory tables) from two local HTTPS
// mirrors: the cache folder's exact names and contents per scope, the report, the phases, the progress
// counters (watched by a reader thread while every sync runs), linking from another cache, mirrors that lack
// files or stall, aborts at random moments, pruning, and the sync's own errors.
#include "net/sync/sync.hpp"

#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "net/http/http.hpp"
#include "net/mirror/mirror.hpp"
#include "net/store/folders.hpp"
#include "net/store/formats.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/game_world.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_services.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace tovrin_net;
using namespace tovrin_net::sync;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
using tovrin_core::env::Environment;
using tovrin_test::GameWorld;
using tovrin_test::HttpsServer;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;
using tovrin_test::TempDir;
using tovrin_test::WorldFile;
using tovrin_test::WorldSpec;
namespace tlog = tovrin_core::log;
namespace stdfs = std::filesystem;

namespace {

// Tests address the servers by these names: ScopedTestNetwork gets server a as its first argument
// and the connection for kHostB from server b, so kHostA stands for a and kHostB for b throughout.
constexpr const char* kHostA = "cdn1.drakensang.com";
constexpr const char* kHostB = "cdn2.drakensang.com";

// The default world of the fixture: 12 bundles with 3 files inside each, and small enough to sync
// many times in one test. Expected counts are mostly taken from the GameWorld object, but the
// Complete scope test reads files_per_bundle from here again, so that test has to keep running on
// this spec.
WorldSpec test_world() {
    WorldSpec spec;
    spec.required_bundles = 4;
    spec.optional_bundles = 8;
    spec.files_per_bundle = 3;
    spec.loose_dirs = 3;
    spec.loose_per_dir = 80;
    spec.covered_per_dir = 2;
    return spec;
}

std::string read_bytes(const stdfs::path& p) {
    return tovrin_test::read_file(p);
}

// Takes the set by value, so the caller's set stays as it is. It is used to drop the "bundles"
// subfolder from a cache listing before comparing with the names of the world's files; erasing a
// name that is absent changes nothing.
std::set<std::string> without(std::set<std::string> names, const std::string& name) {
    names.erase(name);
    return names;
}

// Keeps the order of the log and repeated entries, so comparing the result with an expected list
// also catches a phase that is entered twice or too early. A "sync phase" event must carry the
// "phase" field, since the lookup is dereferenced directly.
std::vector<std::string> phases_logged(const std::vector<tlog::Event>& events) {
    std::vector<std::string> phases;
    for (const auto& e : events) {
        if (e.message == "sync phase") {
            phases.push_back(*e.field("phase"));
        }
    }
    return phases;
}

// Reads the progress record the way a caller does, all the time, and notes every reading in which a step
// shows more done than its total, or a phase that goes back.
class ProgressWatch {
  public:
    explicit ProgressWatch(std::shared_ptr<SyncProgress> progress)
        : progress_(std::move(progress)), thread_([this] { watch(); }) {}
    // The flag has to be set before the join, or the loop in watch() would never end. Joining here
    // also keeps the thread from reading members that are being destroyed.
    ~ProgressWatch() {
        stop_.store(true);
        thread_.join();
    }
    // Returns a copy under the lock because the watcher is normally still running at this point.
    // What it notes after this call is lost, so callers ask once the sync has been joined.
    [[nodiscard]] std::vector<std::string> problems() {
        std::lock_guard lock(mutex_);
        return problems_;
    }

  private:
    // Polls without a pause to catch states that last only briefly. One reading yields at most one
    // problem, the first check that matches. The phase check relies on the enumerators of
    // SyncPhase being declared in the order in which a sync passes through them.
    void watch() {
        SyncPhase last = SyncPhase::Idle;
        while (!stop_.load()) {
            const auto s = progress_->snapshot();
            std::string problem;
            // The check depends on snapshot() giving done and total of the same step: a done count
            // from one step beside the total of the next would be reported here as a problem.
            if (s.files_done > s.files_total) {
                problem =
                    fmt::format("files {} of {} in {}", s.files_done, s.files_total, phase_name(s.phase));
            } else if (s.bytes_total > 0 && s.bytes_done > s.bytes_total) {
                problem =
                    fmt::format("bytes {} of {} in {}", s.bytes_done, s.bytes_total, phase_name(s.phase));
            } else if (s.bytes_done > (std::uint64_t{1} << 60)) {
                // Catches an unsigned counter that was taken below zero while no total is known,
                // as bytes_total of 0 skips the check above. For example 0 - 1 gives
                // 18446744073709551615, far over the limit of 2^60, which no test world comes
                // near.
                problem = fmt::format("bytes done wrapped: {}", s.bytes_done);
            } else if (s.phase < last) {
                problem = fmt::format("phase went back from {} to {}", phase_name(last), phase_name(s.phase));
            }
            // Updated even after a step back, so one regression is noted once instead of in all
            // later readings.
            last = s.phase;
            if (!problem.empty()) {
                std::lock_guard lock(mutex_);
                // The loop spins freely, so a lasting problem would otherwise add an entry on each
                // pass until the sync ends.
                if (problems_.size() < 10) {
                    problems_.push_back(problem);
                }
            }
        }
    }

    std::shared_ptr<SyncProgress> progress_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> problems_;
    // Must stay the last member. Members are initialised in declaration order, and the thread
    // starts reading progress_, stop_, mutex_ and problems_ as soon as it is constructed.
    std::thread thread_;
};

// What one run of SyncTest::sync leaves behind for the assertions: the sync's own result, the
// progress record in its final state, and the log events in the order they were captured.
struct Outcome {
    std::expected<SyncReport, NetError> result;
    std::shared_ptr<SyncProgress> progress;
    std::vector<tlog::Event> events; // of the sync's own target

    // Gives the first event with exactly this message, or null if there is none. The pointer leads
    // into this Outcome's vector, so the Outcome has to outlive it; tests therefore keep the
    // Outcome in a named variable.
    [[nodiscard]] const tlog::Event* event(std::string_view message) const {
        for (const auto& e : events) {
            if (e.message == message) {
                return &e;
            }
        }
        return nullptr;
    }
    [[nodiscard]] std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& e : events) {
            n += e.message == message ? 1 : 0;
        }
        return n;
    }
};

// A world whose bundles and many loose files are larger than the 256 KiB pieces in which a body is handed to
// its writer: each is written in several pieces.
constexpr std::size_t kLargeFile = 256 * 1024;

// Files of 360 KiB (368640 bytes) exceed the 262144 bytes of kLargeFile. The contents are random
// because random data hardly compresses: the tests compare the served, packed size with the limit,
// and repetitive contents could shrink below it.
WorldSpec large_file_world() {
    WorldSpec spec;
    spec.required_bundles = 2;
    spec.optional_bundles = 2;
    spec.files_per_bundle = 3;
    spec.loose_dirs = 1;
    spec.loose_per_dir = 8;
    spec.covered_per_dir = 1;
    spec.file_size = 360 * 1024;
    spec.random_bytes = true;
    return spec;
}

// Base of the sync tests. A test builds a request with request(), runs it with sync(), and
// compares the cache folder, the report, the log and the servers' request lists with what the
// generated world predicts. The caches of one test lie under one temporary folder, so a second
// sync in the same test finds what the first one left.
class SyncTest : public ::testing::Test {
  protected:
    explicit SyncTest(const WorldSpec& spec = test_world()) : world(spec) {}

    HttpsServer a;
    HttpsServer b;
    // Initialised from a and b, so it has to stay declared after both servers.
    ScopedTestNetwork net{a, {b.connect_to(kHostB)}};
    const tovrin_net::services::Services services = tovrin_test::test_services();
    Runtime rt{4};
    TempDir dir;
    GameWorld world;
    std::vector<std::string> counter_problems;

    // Both mirrors fall back to the same world, and tests then override single paths with on(). A
    // test that replaces `world` has to install both handlers again, as the ones set here were
    // made from the earlier world.
    void SetUp() override {
        a.otherwise(world.handler());
        b.otherwise(world.handler());
    }

    // Problems seen by the watcher are collected during the syncs and judged here, so they fail
    // whichever test ran them. The streamed front() is evaluated only when the expectation fails,
    // that is when the vector has an element; on an empty vector it is not reached.
    void TearDown() override { EXPECT_TRUE(counter_problems.empty()) << counter_problems.front(); }

    // Presets the speed record of the mirror, so a test decides how fast it looks before the first
    // transfer. The defaults say 1000000 bytes in 1000000 microseconds, one byte per microsecond;
    // passing 10000000 bytes makes a mirror look ten times as fast.
    mirror::MirrorRef make_mirror(const std::string& host, std::uint64_t bytes = 1000000,
                                  std::uint64_t micros = 1000000) {
        auto endpoint = http::build_cdn_endpoint(rt.executor(), host, 2, tovrin_test::current_services());
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(endpoint.has_value());
        auto m = std::make_shared<mirror::MirrorStat>(*endpoint);
        m->bytes.store(bytes);
        m->micros.store(micros);
        return m;
    }

    // The order matters to the tests: mirrors[0] is server a and mirrors[1] is server b. Each call
    // makes new records, so a mirror dropped in one request starts afresh in the next.
    MirrorList two_mirrors() { return {make_mirror(kHostA), make_mirror(kHostB)}; }

    // Builds a request that would sync the whole world correctly; tests then change single fields.
    // The environment selects the folder below the shared temporary one, which is how a test gets
    // two caches that know of each other through other_caches. An empty mirror list means the two
    // default mirrors.
    std::shared_ptr<SyncRequest> request(Scope scope, Environment env = Environment::Production,
                                         MirrorList mirrors = {}) {
        auto folders = store::env_folders(dir.path().string(), env, dir.path() / "tmp");
        auto r = std::make_shared<SyncRequest>();
        r->env_dir = folders.env_dir;
        r->other_caches = folders.other_caches;
        r->mirrors = mirrors.empty() ? two_mirrors() : std::move(mirrors);
        r->root_key = world.root_key();
        r->parallel = 2;
        r->deploy_size = world.deploy_size();
        r->required_size = world.required_size();
        r->prune = true;
        r->scope = scope;
        return r;
    }

    // Runs one sync to its end with the log captured and the progress watched. Tests that need
    // faulty file operations call sync_content themselves, because this helper passes the
    // fixture's ordinary services. The capture is set up before the sync starts, so its first
    // events are not missed.
    Outcome sync(std::shared_ptr<const SyncRequest> req) {
        tovrin_test::ScopedCapture capture;
        auto progress = std::make_shared<SyncProgress>();
        // An optional, since the value arises inside the inner block but is needed after it. That
        // block ends the watcher's life, so its thread is joined before the outcome is put
        // together.
        std::optional<std::expected<SyncReport, NetError>> result;
        {
            ProgressWatch watch(progress);
            // Two results are nested here: the outer one belongs to block_on, the inner one is the
            // sync's own. A sync that ends in an error still has an outer value, so tests look for
            // such errors in Outcome::result.
            auto joined = block_on(rt.executor(), sync_content(req, progress, services));
            EXPECT_TRUE(joined.has_value());
            result.emplace(std::move(*joined));
            for (auto& p : watch.problems()) {
                counter_problems.push_back(p);
            }
        }
        Outcome outcome{std::move(*result), progress, {}};
        for (auto& e : capture.events()) {
            // Events of other parts, such as those logged under a different target, are dropped so
            // that counts and orders in the tests concern the sync alone.
            if (e.target == "tovrin_net::sync") {
                outcome.events.push_back(std::move(e));
            }
        }
        return outcome;
    }

    static stdfs::path cache_of(const SyncRequest& req) { return req.env_dir / "DSOClient"; }

    // Counts what both servers have received since their lists were last cleared. Tests clear both
    // before a second run, and a total of 0 then proves that the cache or another cache supplied
    // everything.
    std::size_t requests() const { return a.requests().size() + b.requests().size(); }

    // Every file under a final name holds what its name promises: tables and loose files their digest, a
    // bundle the unpacked bytes of its container, an index record a bundle that is there.
    void expect_cache_intact(const stdfs::path& cache) {
        // Bundles need this lookup because they are stored unpacked: the digest in their name is
        // not that of the bytes on disk, so those are compared with stored_md5. The pointers lead
        // into the world's own lists, which do not change during the check.
        std::map<std::string, const WorldFile*> bundles;
        for (const auto* list : {&world.required_bundles(), &world.optional_bundles()}) {
            for (const auto& f : *list) {
                bundles.emplace(f.cache_name(), &f);
            }
        }
        for (const auto& name : tovrin_test::folder_names(cache)) {
            // Skips the index folder, which is checked separately below, and temporary files,
            // which may rightly hold half a body because they do not yet carry a final name.
            if (name == "bundles" || name.ends_with(".tovrin-part")) {
                continue;
            }
            // Searches from the end, since the path part of a name might itself contain "._". In
            // "res_d0_f0000.dat._<digest>" the separator is at 16, so the digest starts at 18.
            const auto cut = name.rfind("._");
            // A failed ASSERT leaves only this function and not the calling test. A caller that
            // must stop has to ask HasFailure(), as abort_at_random_moments does.
            ASSERT_NE(cut, std::string::npos) << name;
            const std::string bytes = read_bytes(cache / name);
            if (auto it = bundles.find(name); it != bundles.end()) {
                EXPECT_EQ(md5_digest(bytes), it->second->stored_md5) << name;
            } else {
                EXPECT_EQ(md5_display(md5_digest(bytes)), name.substr(cut + 2)) << name;
            }
        }
        for (const auto& name : tovrin_test::folder_names(cache / "bundles")) {
            if (name.ends_with(".tovrin-part")) {
                continue;
            }
            const std::string bytes = read_bytes(cache / "bundles" / name);
            auto record = store::parse_index_record(
                store::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            ASSERT_TRUE(record.has_value()) << name;
            // The record must lead to a bundle that exists under its versioned name. The reverse
            // is not demanded: a bundle without a record passes, which is a state an abort between
            // the two writes can leave.
            EXPECT_TRUE(stdfs::exists(cache / store::flat_cache_name(record->path, record->md5))) << name;
        }
    }

    // Whether a store is still under way in the folder: it writes through a temporary file.
    static bool holds_temporary_files(const stdfs::path& folder) {
        // Uses the error code forms because stores may rename or delete files while the folder is
        // walked, and the throwing forms would end the test. An error ends the walk with false, so
        // a cache folder that an early abort left uncreated counts as having no temporary files.
        std::error_code ec;
        for (stdfs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().ends_with(".tovrin-part")) {
                return true;
            }
        }
        return false;
    }

    // Aborts `rounds` syncs each after a random wait of up to `max_micros`, from an empty cache every
    // `fresh_every` rounds; then one sync completes.
    void abort_at_random_moments(int rounds, unsigned max_micros, int fresh_every) {
        auto req = request(Scope::Complete);
        const auto cache = cache_of(*req);
        // A fixed seed gives the same waits in each run. Where in the sync they land still varies
        // with the machine's speed.
        std::mt19937 random(7);
        std::map<std::string, int> aborted_in;
        for (int round = 0; round < rounds; ++round) {
            // True for round 0 as well, so the first sync starts from an empty cache. With 40
            // rounds and fresh_every 4, rounds 0, 4, 8 and so on to 36 start over, ten in all; the
            // others continue from what the aborted ones left.
            if (round % fresh_every == 0) {
                // Start over now and then, so that aborts land in every step of a sync, not only in re-syncs.
                stdfs::remove_all(cache);
            }
            auto progress = std::make_shared<SyncProgress>();
            ProgressWatch watch(progress);
            // Spawned instead of blocked on, so that this thread stays free to wait and then abort
            // while the sync runs on the runtime's threads.
            auto task = spawn(rt.executor(), sync_content(req, progress, services));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % max_micros));
            // Read just before the abort, so the sync may have moved on by the time it takes
            // effect. The counts are therefore printed for the reader and not asserted.
            ++aborted_in[std::string(phase_name(progress->phase.load()))];
            task.abort();
            auto joined = block_on(rt.executor(), task.join());
            // Asks only that the join itself came back. Whether the task was aborted or had
            // already finished is left open, as a long wait may let a sync complete.
            ASSERT_TRUE(joined.has_value());
            for (auto& p : watch.problems()) {
                counter_problems.push_back(p);
            }
            // Stores that were running go on by themselves: let them land, or drop their temporary files,
            // before looking (and before the folder is wiped for the next round).
            ASSERT_TRUE(tovrin_test::eventually([&] {
                // The wait comes before the look: a store that is just about to open its temporary
                // file would be missed by a look straight after the abort.
                std::this_thread::sleep_for(20ms);
                return !holds_temporary_files(cache);
            })) << "a temporary file outlived round "
                << round;
            expect_cache_intact(cache);
            // Stops at the first damaged round, before a later one wipes or repairs the folder,
            // and names the round.
            if (HasFailure()) {
                FAIL() << "after round " << round;
            }
        }
        for (const auto& [phase, n] : aborted_in) {
            std::printf("aborted %d times in %s\n", n, phase.c_str());
        }
        // Continues from whatever the last aborted round left, so it shows that such remains
        // neither block a sync nor end up in the finished cache.
        const auto last = sync(req);
        ASSERT_TRUE(last.result.has_value()) << last.result.error().display();
        EXPECT_TRUE(last.result->failures.empty());
        EXPECT_EQ(without(tovrin_test::folder_names(cache), "bundles"), world.cache_names(Scope::Complete));
        EXPECT_EQ(tovrin_test::folder_names(cache / "bundles"), world.index_names(Scope::Complete));
        expect_cache_intact(cache);
    }

    // A required bundle whose writes fail: a failure of the report naming the temporary file, after three
    // attempts whose bytes are not counted.
    void expect_store_failure_reported() {
        tovrin_test::FaultyFs faulty;
        const WorldFile& bundle = world.required_bundles().front();
        // The fault is registered under the final name, yet it hits the writes to the temporary
        // file, whose name begins with the final one. The other bundles are written normally, so
        // with 4 required bundles the report shows 3 downloaded and 1 failed.
        faulty.fail(tovrin_test::FaultyFs::Op::Write, bundle.cache_name(), ENOSPC);
        auto req = request(Scope::Required);
        auto progress = std::make_shared<SyncProgress>();
        const auto with_faults = tovrin_test::test_services(system_clock(), faulty);
        auto joined = block_on(rt.executor(), sync_content(req, progress, with_faults));
        // The outer value is block_on's, the inner one the sync's. Both must be there, since a
        // file that cannot be stored is listed in the report and does not turn the sync into an
        // error.
        ASSERT_TRUE(joined.has_value());
        ASSERT_TRUE(joined->has_value()) << joined->error().display();
        const SyncReport& report = **joined;
        ASSERT_EQ(report.failures.size(), 1u);
        EXPECT_EQ(report.failures[0].path, bundle.path);
        EXPECT_NE(report.failures[0].message.find(bundle.cache_name() + ".tovrin-part"), std::string::npos)
            << report.failures[0].message;
        EXPECT_EQ(report.downloaded, world.required_bundles().size() - 1);
        // The file is counted as failed once, however many attempts were made.
        EXPECT_EQ(progress->failed.load(), 1u);
        // Three attempts, each fetched again; the bytes of copies that could not be stored are not counted.
        EXPECT_EQ(a.count(bundle.remote()) + b.count(bundle.remote()), 3u);
        EXPECT_EQ(progress->bytes_done.load(), world.required_size() - bundle.served.size());
        EXPECT_FALSE(stdfs::exists(cache_of(*req) / bundle.cache_name()));
    }
};

// ------------------------------------------------------------------------------------------ scopes

class ScopeSyncTest : public SyncTest, public ::testing::WithParamInterface<Scope> {};

TEST_P(ScopeSyncTest, AFreshSyncFetchesTheScopeOnceAndASecondRunNothing) {
    const Scope scope = GetParam();
    auto req = request(scope);
    const auto first = sync(req);
    ASSERT_TRUE(first.result.has_value()) << first.result.error().display();
    const SyncReport& report = *first.result;

    const std::size_t required = world.required_bundles().size();
    // Bundles come with Required (4 required ones) and Full (12 in all), and loose files are added
    // by Complete. Directory tables are fetched too but are not part of `downloaded`, which is why
    // the requests are compared with fetched_remotes further down and not with this sum.
    const std::size_t optional = scope == Scope::Required ? 0 : world.optional_bundles().size();
    const std::size_t loose = scope == Scope::Complete ? world.loose_files().size() : 0;
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.downloaded, required + optional + loose);
    EXPECT_EQ(report.cached, 0u);
    EXPECT_EQ(report.linked, 0u);

    // The cache holds exactly the scope's files under their versioned names, and each is intact.
    const auto cache = cache_of(*req);
    EXPECT_EQ(without(tovrin_test::folder_names(cache), "bundles"), world.cache_names(scope));
    EXPECT_EQ(tovrin_test::folder_names(cache / "bundles"), world.index_names(scope));
    expect_cache_intact(cache);

    // Each file came once, from one mirror or the other; both mirrors delivered.
    std::multiset<std::string> fetched;
    // The multiset keeps repeated paths. Equality as sets shows that nothing is missing or
    // superfluous, and equal sizes then show that no path was asked for twice, neither by one
    // server nor across both.
    for (const auto* server : {&a, &b}) {
        for (const auto& r : server->requests()) {
            fetched.insert(r.path);
        }
    }
    const auto expected = world.fetched_remotes(scope);
    EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), expected);
    EXPECT_EQ(fetched.size(), expected.size());
    EXPECT_FALSE(a.requests().empty());
    EXPECT_FALSE(b.requests().empty());

    // "Optional" is logged in the Required scope too, although that scope has no optional bundles
    // to fetch. "Loose" appears only in Complete.
    std::vector<std::string> phases = {"Index", "Required", "Optional"};
    if (scope == Scope::Complete) {
        phases.push_back("Loose");
    }
    phases.push_back("Done");
    EXPECT_EQ(phases_logged(first.events), phases);

    const auto s = first.progress->snapshot();
    EXPECT_EQ(s.phase, SyncPhase::Done);
    EXPECT_EQ(s.files_done, s.files_total);
    // The file counters describe the latest step that counts files, not the whole sync: after
    // Complete the total is that of the loose files alone, and the bundles counted earlier are no
    // longer in it.
    EXPECT_EQ(s.files_total, scope == Scope::Complete ? loose : required + optional);
    EXPECT_EQ(s.linked, 0u);
    EXPECT_EQ(s.failed, 0u);
    if (scope != Scope::Complete) {
        EXPECT_EQ(s.bytes_done, s.bytes_total);
        // The expected byte total is the size given in the request for the scope, here unreduced
        // because the cache was empty. Complete is left out of this check.
        EXPECT_EQ(s.bytes_total, scope == Scope::Required ? world.required_size() : world.deploy_size());
    }

    const auto* planned = first.event("bundles planned");
    ASSERT_NE(planned, nullptr);
    EXPECT_EQ(planned->fields, (std::vector<tlog::Field>{{"required", std::to_string(required)},
                                                         {"optional", std::to_string(optional)},
                                                         {"cached", "0"},
                                                         {"linked", "0"}}));
    if (scope == Scope::Complete) {
        const auto* loose_planned = first.event("loose files planned");
        ASSERT_NE(loose_planned, nullptr);
        const std::size_t bundles = world.required_bundles().size() + world.optional_bundles().size();
        // Files in the directory tables that need no loose copy: those inside bundles, 12 * 3 = 36
        // in this world, plus the covered files that the world lists separately.
        const std::size_t covered = bundles * test_world().files_per_bundle + world.covered_files().size();
        EXPECT_EQ(loose_planned->fields, (std::vector<tlog::Field>{{"loose", std::to_string(loose)},
                                                                   {"covered", std::to_string(covered)}}));
    } else {
        EXPECT_EQ(first.event("loose files planned"), nullptr);
    }
    const auto* finished = first.event("sync finished");
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->fields, (std::vector<tlog::Field>{{"downloaded", std::to_string(report.downloaded)},
                                                          {"cached", "0"},
                                                          {"linked", "0"},
                                                          {"failed", "0"}}));

    // Again: everything is in place, nothing is asked of the mirrors.
    a.clear_requests();
    b.clear_requests();
    // A new request over the same temporary folder: the mirrors and their records are new, the
    // cache is the one just filled.
    const auto second = sync(request(scope));
    ASSERT_TRUE(second.result.has_value()) << second.result.error().display();
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(second.result->downloaded, 0u);
    // Counts bundles only. In the Complete scope the loose files already in place appear neither
    // here nor in `downloaded`. The phases are still logged in full although there is nothing to
    // fetch.
    EXPECT_EQ(second.result->cached, required + optional);
    EXPECT_EQ(second.result->linked, 0u);
    EXPECT_TRUE(second.result->failures.empty());
    EXPECT_EQ(without(tovrin_test::folder_names(cache), "bundles"), world.cache_names(scope));
    EXPECT_EQ(phases_logged(second.events), phases);
}

INSTANTIATE_TEST_SUITE_P(AllScopes, ScopeSyncTest,
                         ::testing::Values(Scope::Required, Scope::Full, Scope::Complete),
                         [](const auto& info) {
                             // Names each case after its scope in the test output. GoogleTest
                             // accepts only letters, digits and underscores here, and the names
                             // must differ from one another.
                             return std::string(tovrin_core::scope::variant_name(info.param));
                         });

// ------------------------------------------------------------------------------------ other caches

TEST_F(SyncTest, AFreshEnvironmentLinksEverythingFromACompleteOtherCache) {
    auto production = request(Scope::Complete, Environment::Production);
    ASSERT_TRUE(sync(production).result.has_value());
    a.clear_requests();
    b.clear_requests();

    auto stablebuild = request(Scope::Complete, Environment::Stablebuild);
    const auto outcome = sync(stablebuild);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().display();
    // Not even the root table is asked for, so tables are taken from the other cache just like
    // bundles and loose files.
    EXPECT_EQ(requests(), 0u);
    const std::size_t bundles = world.required_bundles().size() + world.optional_bundles().size();
    EXPECT_EQ(outcome.result->downloaded, 0u);
    EXPECT_EQ(outcome.result->cached, 0u);
    EXPECT_EQ(outcome.result->linked, bundles + world.loose_files().size());
    EXPECT_TRUE(outcome.result->failures.empty());
    // The tables came from the other cache as well; they count only in the progress record.
    EXPECT_EQ(outcome.progress->linked.load(), outcome.result->linked + world.tables().size());

    const auto cache = cache_of(*stablebuild);
    EXPECT_EQ(without(tovrin_test::folder_names(cache), "bundles"), world.cache_names(Scope::Complete));
    EXPECT_EQ(tovrin_test::folder_names(cache / "bundles"), world.index_names(Scope::Complete));
    expect_cache_intact(cache);
    // Linked, not copied.
    const auto& sample = world.loose_files().front();
    // The word `struct` is needed because the system header also declares a function called stat,
    // which hides the type's plain name. Equal inode numbers prove a hard link here because both
    // caches lie in one temporary folder.
    struct stat one {
    }, two{};
    ASSERT_EQ(::stat((cache / sample.cache_name()).c_str(), &one), 0);
    ASSERT_EQ(::stat((cache_of(*production) / sample.cache_name()).c_str(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino);
}

// ------------------------------------------------------------------------------------------ mirrors

TEST_F(SyncTest, AMirrorThatLacksAFileIsDroppedAndTheOtherDeliversIt) {
    for (const auto* list : {&world.required_bundles(), &world.optional_bundles()}) {
        for (const auto& f : *list) {
            // Server b lacks the bundles alone and still serves the tables, so it takes part in
            // the sync until it is first asked for a bundle.
            b.on(f.remote(), Reply::with_status(404));
        }
    }
    auto req = request(Scope::Full);
    const auto outcome = sync(req);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().display();
    EXPECT_TRUE(outcome.result->failures.empty());
    // The flag sits in the mirror record shared through the request, so the test can read it after
    // the sync.
    EXPECT_TRUE(req->mirrors[1]->failed.load());
    EXPECT_FALSE(req->mirrors[0]->failed.load());
    const auto* dropped = outcome.event("mirror lacks a file, dropped");
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(*dropped->field("host"), kHostB);
    EXPECT_EQ(without(tovrin_test::folder_names(cache_of(*req)), "bundles"), world.cache_names(Scope::Full));
}

TEST_F(SyncTest, AFileThatNoMirrorHasEndsAsAFailure) {
    WorldSpec spec = test_world();
    spec.required_bundles = 1;
    spec.optional_bundles = 0;
    // Replaces the world after SetUp, hence the two handlers are installed again. The reference to
    // the bundle is taken afterwards, as one into the former world would dangle.
    world = GameWorld(spec);
    a.otherwise(world.handler());
    b.otherwise(world.handler());
    const WorldFile& bundle = world.required_bundles().front();
    a.on(bundle.remote(), Reply::with_status(404));
    b.on(bundle.remote(), Reply::with_status(404));

    auto req = request(Scope::Required);
    const auto outcome = sync(req);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().display();
    EXPECT_EQ(outcome.result->failures, (std::vector<FileFailure>{{bundle.path, "no mirror has it"}}));
    EXPECT_EQ(outcome.progress->failed.load(), 1u);
    // One event for each of the two mirrors: the second is tried after the first was dropped, and
    // only then does the file count as a failure.
    EXPECT_EQ(outcome.count("mirror lacks a file, dropped"), 2u);
    EXPECT_EQ(*outcome.event("sync finished")->field("failed"), "1");
    EXPECT_FALSE(stdfs::exists(cache_of(*req) / bundle.cache_name()));
}

TEST_F(SyncTest, AStalledMirrorsStragglersAreDuplicatedOnTheFastOne) {
    std::set<std::string> bundle_remotes;
    for (const auto* list : {&world.required_bundles(), &world.optional_bundles()}) {
        for (const auto& f : *list) {
            b.on(f.remote(), Reply::bytes(f.served).stall(100));
            bundle_remotes.insert(f.remote());
        }
    }
    // Server a is preset as ten times faster, 10 bytes per microsecond against 1. Server b still
    // gets some of the bundles, and those are the transfers the test is about.
    auto req = request(Scope::Full, Environment::Production,
                       {make_mirror(kHostA, 10000000, 1000000), make_mirror(kHostB, 1000000, 1000000)});
    const auto outcome = sync(req);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().display();
    EXPECT_TRUE(outcome.result->failures.empty());
    EXPECT_EQ(outcome.result->downloaded, bundle_remotes.size());
    // Being slow is not the same as lacking a file: the stalled mirror must not be marked as
    // failed.
    EXPECT_FALSE(req->mirrors[1]->failed.load());
    std::size_t stalled = 0;
    for (const auto& r : b.requests()) {
        if (bundle_remotes.contains(r.path)) {
            ++stalled;
            // Each bundle that b was asked for must have been requested from a exactly once. The
            // check that `stalled` is above 0 matters as well, since this loop would pass without
            // testing anything if b had received no bundle request.
            EXPECT_EQ(a.count(r.path), 1u) << r.path << " was not fetched again from the fast mirror";
        }
    }
    EXPECT_GT(stalled, 0u);
    EXPECT_EQ(without(tovrin_test::folder_names(cache_of(*req)), "bundles"), world.cache_names(Scope::Full));
    expect_cache_intact(cache_of(*req));
}

// ------------------------------------------------------------------------------------------ aborts

TEST_F(SyncTest, AbortsAtRandomMomentsNeverLeaveADamagedFileAndTheNextSyncCompletes) {
    abort_at_random_moments(40, 40000, 4);
}

// --------------------------------------------------------------------------------------- the cache

TEST_F(SyncTest, OutdatedBundlesArePrunedOnlyWhileNoClientRuns) {
    auto req = request(Scope::Full);
    ASSERT_TRUE(sync(req).result.has_value());
    const auto cache = cache_of(*req);
    const auto& bundle = world.required_bundles().front();
    // Same bundle path but another digest, so it reads as an older version of a bundle the world
    // still has. Pruning must remove this one while leaving the current version and the unrelated
    // name below.
    const std::string outdated = store::flat_cache_name(bundle.path, md5_digest("an older version"));
    tovrin_test::write_file(cache / outdated, "old");
    const std::string unrelated = "res_d0_f0000.dat._" + md5_display(md5_digest("other"));
    tovrin_test::write_file(cache / unrelated, "other");

    req->prune = false;
    const auto kept = sync(req);
    ASSERT_TRUE(kept.result.has_value());
    EXPECT_TRUE(stdfs::exists(cache / outdated));
    EXPECT_NE(kept.event("a client runs from this cache; outdated bundles kept for now"), nullptr);

    // The same request again, now allowed to prune. The outdated file is still there from the run
    // before, so its absence afterwards is the work of this run.
    req->prune = true;
    const auto pruned = sync(req);
    ASSERT_TRUE(pruned.result.has_value());
    EXPECT_FALSE(stdfs::exists(cache / outdated));
    EXPECT_TRUE(stdfs::exists(cache / bundle.cache_name()));
    EXPECT_TRUE(stdfs::exists(cache / unrelated));
    EXPECT_EQ(pruned.event("a client runs from this cache; outdated bundles kept for now"), nullptr);
}

TEST_F(SyncTest, DamagedCachedBundlesAreFetchedAgain) {
    auto req = request(Scope::Full);
    ASSERT_TRUE(sync(req).result.has_value());
    const auto cache = cache_of(*req);
    // One bundle cut short inside its data, one whose index record names another digest.
    const auto& cut = world.required_bundles()[0];
    // One byte less leaves name and record untouched, so the damage can be noticed only by looking
    // at the file itself.
    stdfs::resize_file(cache / cut.cache_name(), stdfs::file_size(cache / cut.cache_name()) - 1);
    const auto& renamed = world.optional_bundles()[0];
    const auto record = store::encode_index_record({renamed.path, 10, md5_digest("another")});
    // The record's file name depends on the path alone, so this overwrites the genuine record. The
    // bundle itself stays whole, and the sync must nevertheless fetch it again instead of trusting
    // a record that disagrees.
    tovrin_test::write_file(cache / "bundles" / store::index_record_name(renamed.path),
                            std::string(record.begin(), record.end()));
    a.clear_requests();
    b.clear_requests();

    // The manifest size is smaller than what is cached: no total rather than a wrapped one.
    auto again = std::make_shared<SyncRequest>(*req);
    again->deploy_size = 1;
    const auto outcome = sync(again);
    ASSERT_TRUE(outcome.result.has_value());
    const std::size_t bundles = world.required_bundles().size() + world.optional_bundles().size();
    // The two damaged bundles and nothing else: 10 of the 12 count as cached, and 2 requests in
    // all show that the tables came from the cache. The final check of the cache also covers the
    // overwritten record, which would otherwise name a bundle that does not exist.
    EXPECT_EQ(outcome.result->downloaded, 2u);
    EXPECT_EQ(outcome.result->cached, bundles - 2);
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(outcome.progress->bytes_total.load(), 0u);
    expect_cache_intact(cache);
}

TEST_F(SyncTest, LeftoversOfInterruptedWritesAreRemovedAtTheStart) {
    auto req = request(Scope::Required);
    const auto cache = cache_of(*req);
    // Neither name belongs to a file of the world, so no store of this sync could replace or
    // rename them; if they are gone, the cleanup removed them.
    tovrin_test::write_file(cache / "x._0.tovrin-part", "half");
    tovrin_test::write_file(cache / "y.3.tovrin-old", "old");
    ASSERT_TRUE(sync(req).result.has_value());
    EXPECT_FALSE(stdfs::exists(cache / "x._0.tovrin-part"));
    EXPECT_FALSE(stdfs::exists(cache / "y.3.tovrin-old"));
}

// ------------------------------------------------------------------------------------------ errors

class CustomRootTest : public SyncTest {
  protected:
    // Serves a root table of the given text and points the request at it.
    std::shared_ptr<SyncRequest> with_root(const std::string& text, Scope scope = Scope::Full) {
        const auto packed = store::pack_container(
            store::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        const std::string served(packed.begin(), packed.end());
        // The key is the digest of the packed bytes as served, not of the text, and it is also
        // part of the path. Both servers get the reply because either may be asked for the root
        // table.
        const auto key = md5_digest(served);
        a.on("/cdndata/__toc." + md5_display(key) + ".nz", Reply::bytes(served));
        b.on("/cdndata/__toc." + md5_display(key) + ".nz", Reply::bytes(served));
        auto req = request(scope);
        req->root_key = key;
        return req;
    }
};

TEST_F(CustomRootTest, AnEmptyRootTableSyncsNothing) {
    const auto outcome = sync(with_root(""));
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(*outcome.result, SyncReport{});
    EXPECT_EQ(phases_logged(outcome.events),
              (std::vector<std::string>{"Index", "Required", "Optional", "Done"}));
    EXPECT_EQ(
        outcome.event("bundles planned")->fields,
        (std::vector<tlog::Field>{{"required", "0"}, {"optional", "0"}, {"cached", "0"}, {"linked", "0"}}));
    // The root table itself. With no entries in it, all phases are still passed through and the
    // report equals a default one.
    EXPECT_EQ(requests(), 1u);
}

TEST_F(CustomRootTest, ADirectoryWhoseTablePathIsUnusableEndsTheSyncBeforeAnyTableIsFetched) {
    const auto& required_table = world.tables()[1];
    const std::string long_dir(216, 'a'); // a valid path, but too long once "/__toc" is appended
    // The first line is valid and names a real table. A sync that fetched tables while still
    // reading the list would ask for it before reaching the bad line, and the request count would
    // exceed 1.
    const std::string text = "bundles/required|d|" + md5_display(required_table.md5) + "\n" + long_dir +
                             "|d|" + md5_display(md5_digest("x")) + "\n";
    const auto outcome = sync(with_root(text));
    ASSERT_FALSE(outcome.result.has_value());
    const NetError& error = outcome.result.error();
    ASSERT_TRUE(error.is<NetError::Local>()) << error.display();
    EXPECT_TRUE(error.display().starts_with(kUnusableDirectory)) << error.display();
    // The message must hold more than the fixed prefix, so that the user is told something about
    // the directory concerned.
    EXPECT_GT(error.display().size(), kUnusableDirectory.size());
    EXPECT_EQ(requests(), 1u); // the root table only
}

TEST_F(SyncTest, ATableThatCannotBeFetchedFailsTheWholeSync) {
    const WorldFile& loose_table = world.tables().back(); // a loose directory's: only made current in Full
    a.on(loose_table.remote(), Reply::with_status(404));
    b.on(loose_table.remote(), Reply::with_status(404));
    const auto outcome = sync(request(Scope::Full));
    // Unlike a missing bundle, a missing table is an error of the sync and not an entry in the
    // report. The phase then stays at Index and "Done" is never logged.
    ASSERT_FALSE(outcome.result.has_value());
    const auto* status = outcome.result.error().get_if<NetError::Status>();
    ASSERT_NE(status, nullptr) << outcome.result.error().display();
    EXPECT_EQ(status->status, 404);
    EXPECT_EQ(phases_logged(outcome.events), std::vector<std::string>{"Index"});
    EXPECT_EQ(outcome.progress->phase.load(), SyncPhase::Index);
}

TEST_F(SyncTest, ACacheFolderThatCannotBeCreatedIsAnIoErrorNamingIt) {
    tovrin_test::FaultyFs faulty;
    faulty.fail(tovrin_test::FaultyFs::Op::CreateDirs, "bundles", EIO);
    auto req = request(Scope::Full);
    auto progress = std::make_shared<SyncProgress>();
    const auto with_faults = tovrin_test::test_services(system_clock(), faulty);
    auto joined = block_on(rt.executor(), sync_content(req, progress, with_faults));
    ASSERT_TRUE(joined.has_value());
    ASSERT_FALSE(joined->has_value());
    const auto* io = joined->error().get_if<NetError::Io>();
    ASSERT_NE(io, nullptr) << joined->error().display();
    EXPECT_EQ(io->path, store::bundles_dir(req->env_dir));
    // No request at all, so the folders are created before the mirrors are asked for anything.
    EXPECT_EQ(requests(), 0u);
}

TEST_F(SyncTest, ACacheFolderThatCannotBeListedEndsTheSync) {
    tovrin_test::FaultyFs faulty;
    faulty.fail(tovrin_test::FaultyFs::Op::ListDir, "production/DSOClient", EIO, 1);
    auto req = request(Scope::Full);
    auto progress = std::make_shared<SyncProgress>();
    const auto with_faults = tovrin_test::test_services(system_clock(), faulty);
    auto joined = block_on(rt.executor(), sync_content(req, progress, with_faults));
    ASSERT_TRUE(joined.has_value());
    // A listing error must end the sync; it must not be taken for an empty cache, which would have
    // everything fetched again.
    ASSERT_FALSE(joined->has_value());
    const auto* io = joined->error().get_if<NetError::Io>();
    ASSERT_NE(io, nullptr) << joined->error().display();
    EXPECT_EQ(io->path, req->env_dir / "DSOClient");
}

TEST_F(SyncTest, AFileThatCannotBeStoredIsAFailureOfTheReportNotOfTheSync) {
    expect_store_failure_reported();
}

// ---------------------------------------------------------------------------- files written as they come

class LargeFileSyncTest : public SyncTest {
  protected:
    LargeFileSyncTest() : SyncTest(large_file_world()) {}
};

TEST_F(LargeFileSyncTest, LargeFilesEndIntactUnderTheirNamesWithNothingLeftOver) {
    std::size_t large = 0;
    for (const auto* list : {&world.required_bundles(), &world.optional_bundles(), &world.loose_files()}) {
        for (const auto& f : *list) {
            large += f.served.size() > kLargeFile ? 1 : 0;
        }
    }
    // Guards the test's own premise: if the generated files shrank below one piece, the assertions
    // that follow would still pass without covering bodies written in several pieces.
    ASSERT_GE(large, 8u) << "the world must hold files larger than one piece";
    auto req = request(Scope::Complete);
    const auto first = sync(req);
    ASSERT_TRUE(first.result.has_value()) << first.result.error().display();
    EXPECT_TRUE(first.result->failures.empty());
    const auto cache = cache_of(*req);
    EXPECT_EQ(without(tovrin_test::folder_names(cache), "bundles"), world.cache_names(Scope::Complete));
    EXPECT_EQ(tovrin_test::folder_names(cache / "bundles"), world.index_names(Scope::Complete));
    expect_cache_intact(cache);

    a.clear_requests();
    b.clear_requests();
    const auto second = sync(request(Scope::Complete));
    ASSERT_TRUE(second.result.has_value()) << second.result.error().display();
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(second.result->downloaded, 0u);
}

TEST_F(LargeFileSyncTest, ALargeFileThatCannotBeStoredIsAFailureOfTheReportNotOfTheSync) {
    // Makes sure that the failing bundle arrives in more than one piece, so that the shared check
    // covers a store fed piece by piece and not one handed the whole body at once.
    ASSERT_GT(world.required_bundles().front().served.size(), kLargeFile);
    expect_store_failure_reported();
}

TEST_F(LargeFileSyncTest, AbortsWhileLargeFilesArriveNeverLeaveADamagedFileAndTheNextSyncCompletes) {
    // Starts from an empty cache in all 16 rounds, so the aborts keep meeting large files on their
    // way in. The waits reach up to 60 ms, against 40 ms with the small files.
    abort_at_random_moments(16, 60000, 1);
}

// The limit is the product of the two arguments but at least 64: 16 * 4 is just 64, and 17 * 4
// gives 68. A second argument of 0 counts as 1, so (100, 0) gives 100. The last case must stop at
// the largest value; plain multiplication would wrap to 2^64 - 4.
TEST(SyncLimits, TableLoadsRunAtLeastSixtyFourAtATime) {
    EXPECT_EQ(table_load_limit(0, 0), 64u);
    EXPECT_EQ(table_load_limit(16, 4), 64u);
    EXPECT_EQ(table_load_limit(17, 4), 68u);
    EXPECT_EQ(table_load_limit(100, 0), 100u);
    EXPECT_EQ(table_load_limit(~0ull, 4), static_cast<std::size_t>(~0ull));
}

} // namespace
