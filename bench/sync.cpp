// Syncs a generated game world (bundles, loose files and their tables; random bytes, so nothing compresses)
// from the local HTTPS test server, and fetches the same files with two baselines in the same run: `curl
// --parallel` with as many transfers as the sync's downloads, and aria2c with its fairest options. Every side
// is a child process writing to the same kind of folder (a RAM-backed one, then one on the disk), and every
// side ends with its files durable: the sync flushes once per download run, each baseline is followed by
// `sync -f` on its folder, timed as its part. For each side it prints wall time (min and median over the
// rounds, the side order rotating each round), CPU time (user + system), peak memory and the connections
// the server accepted, then the ratios against curl. The no-op re-sync is timed as a whole process.
//
//   bench_sync [--files N,...] [--mib N] [--rounds N] [--folders shm,disk] [--delay-files N] [--short]
//              [--noop-only]
//
// --noop-only runs no baseline and no delay case: one sync fills the cache, then each round times one
// no-op re-sync over it.
// --short is a check of a few seconds (2,000 files, 64 MiB, one round, RAM-backed folder, no delay case).
// Exits non-zero when a side fails or the no-op re-sync sends a content request; a target missed is
// printed, not an exit status, because timings on a shared machine are not a test.
// TOVRIN_BENCH_WRAP=PROGRAM runs each side's process as PROGRAM's arguments (perf stat, perf record, ...),
// for profiling; the figures printed then include PROGRAM's own.
#include "bench/support/bench_world.hpp"
#include "bench/support/child_process.hpp"
#include "launcher/shell/setup.hpp"

#include "core/runtime/runtime.hpp"
#include "net/http/http.hpp"
#include "net/mirror/mirror.hpp"
#include "net/sync/sync.hpp"
#include "tests/support/game_world.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/test_ca.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tovrin_net;
using namespace tovrin_core::runtime;
using tovrin_bench::median;
using tovrin_bench::minimum;
using tovrin_bench::ProcessRun;
namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// Given to the sync, to curl and to aria2c alike, so that no side wins by having more transfers
// open.
constexpr std::uint64_t kInFlight = 16;
constexpr std::size_t kServerThreads = 8;
// The async runtime's threads in the sync's process: as many as the launcher runs.
using tovrin_launcher::shell::kRuntimeThreads;
// The sync asks for this host by name, with the connectTo entry of network.json in its
// environment; the baselines address localhost and the server's port directly.
constexpr const char* kHost = "cdn.drakensang.com";

// ----------------------------------------------------------------------------------------- the child

// bench_sync --child ENV_DIR ROOT_KEY DEPLOY_SIZE REQUIRED_SIZE: one sync of scope Complete; prints its
// own time and its report's counts.
int child_main(char** argv) {
    const stdfs::path env_dir = argv[2];
    const auto root_key = parse_md5_hex(argv[3]);
    if (!root_key) {
        std::fprintf(stderr, "bad root key\n");
        return 2;
    }
    Runtime rt(kRuntimeThreads);
    auto endpoint =
        http::build_cdn_endpoint(rt.executor(), kHost, kInFlight, tovrin_test::current_services());
    if (!endpoint) {
        std::fprintf(stderr, "endpoint: %s\n", endpoint.error().display().c_str());
        return 2;
    }
    auto request = std::make_shared<sync::SyncRequest>();
    request->env_dir = env_dir;
    request->mirrors = {std::make_shared<mirror::MirrorStat>(*endpoint)};
    request->root_key = *root_key;
    request->parallel = kInFlight;
    request->deploy_size = std::strtoull(argv[4], nullptr, 10);
    request->required_size = std::strtoull(argv[5], nullptr, 10);
    request->scope = sync::Scope::Complete;
    auto progress = std::make_shared<sync::SyncProgress>();

    // The clock starts after the runtime and endpoint are built, so this time is shorter than the
    // whole-process wall time the parent measures.
    const auto start = Steady::now();
    auto joined = block_on(rt.executor(), sync::sync_content(request, progress, services::system_services()));
    const double took = std::chrono::duration<double>(Steady::now() - start).count();
    // Two layers can fail: the outer result is the task itself, the inner one is the sync's own
    // error.
    if (!joined) {
        std::fprintf(stderr, "sync task: %s\n", joined.error().message.c_str());
        return 1;
    }
    if (!*joined) {
        std::fprintf(stderr, "sync: %s\n", joined->error().display().c_str());
        return 1;
    }
    const auto& report = **joined;
    // This is the first line of standard output, so it becomes ProcessRun::output in the parent,
    // which shows it only when the run is rejected.
    std::printf("%.3f %u %u %u %zu\n", took, report.downloaded, report.cached, report.linked,
                report.failures.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(report.failures.size(), 5); ++i) {
        std::fprintf(stderr, "failed: %s: %s\n", report.failures[i].path.c_str(),
                     report.failures[i].message.c_str());
    }
    // One failed file is enough for a non-zero exit, which makes the parent reject the side
    // instead of timing an incomplete sync.
    return report.failures.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------- the parent

enum Side : std::size_t { Ours = 0, Curl = 1, Aria = 2 };
// Indexed by Side, as samples_ is; the three must keep the same order.
constexpr std::array<const char*, 3> kSideNames = {"sync", "curl --parallel", "aria2c"};

// One measured run. run_side and run_noop fill it by position, so the field order matters.
struct Sample {
    double wall = 0;
    double cpu = 0;
    long peak_kib = 0;
    std::size_t connections = 0;
    double server_cores = 0; // the server's CPU time over the side's wall time
};

// The defaults of a full run. --short fills this by position too, so a new or moved field must be
// matched there.
struct Options {
    std::vector<std::size_t> sizes = {2000, 20000, 100000};
    std::size_t mib = 1024;
    int rounds = 3;
    std::vector<std::string> folders = {"shm", "disk"};
    std::size_t delay_files = 2000;
    bool keep = false;
    bool noop_only = false;
};

// Pulls one figure out of each sample as a double, whatever its own type, so that median and
// minimum can take it.
template <class F> std::vector<double> column(const std::vector<Sample>& samples, F f) {
    std::vector<double> out;
    for (const auto& s : samples) {
        out.push_back(static_cast<double>(f(s)));
    }
    return out;
}

// Sums the regular files at any depth. run_side compares the total with bytes_ to catch a baseline
// that exits with zero but left files missing or cut short.
std::uint64_t folder_bytes(const stdfs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
    }
    return total;
}

// One world served by one server, and the three sides run against it into folders of one kind.
class Bench {
  public:
    // `options` and `spawner` are held by reference and must outlive the Bench. The world is made
    // before the server, because the handler installed below comes from it.
    Bench(tovrin_bench::Spawner& spawner, const Options& options, std::size_t files,
          std::chrono::milliseconds delay)
        : spawner_(spawner), options_(options), delay_(delay),
          world_(tovrin_bench::bench_world_spec(files, options.mib)),
          server_({.tls = true, .threads = kServerThreads}) {
        remotes_ = world_.fetched_remotes(sync::Scope::Complete);
        // Adds up the served size of each file a Complete sync fetches. The MiB/s figures and the
        // check on the baselines' folders both rest on this total.
        for (const auto& r : remotes_) {
            bytes_ += world_.by_remote().at(r)->served.size();
        }
        auto handler = world_.handler();
        server_.otherwise([handler, delay](const tovrin_test::RecordedRequest& r) {
            auto reply = handler(r);
            // The delay is set on each reply this handler makes, so all three sides meet the same
            // latency.
            reply.delay = delay;
            return reply;
        });
    }

    // Counts what is actually fetched, which need not equal the file count asked for, as the spec
    // rounds its divisions.
    [[nodiscard]] std::size_t files() const { return remotes_.size(); }
    [[nodiscard]] double mib() const { return static_cast<double>(bytes_) / (1 << 20); }

    // Runs every round into `base` (created and removed here); false when a side failed.
    bool run(const stdfs::path& base, bool time_noop) {
        // One Bench runs once per folder kind over the same world, so the samples of the previous
        // folder must go or print would mix them.
        samples_ = {};
        noop_.clear();
        stdfs::create_directories(base);
        const stdfs::path overrides = base / "network.json";
        {
            // The inner block closes the stream, so the file is completely written before the
            // first child reads it. The doubled braces are fmt's escape for single ones.
            std::ofstream out(overrides);
            out << fmt::format(R"({{"connectTo": ["{}"], "caFile": "{}"}})", server_.connect_to_all(),
                               tovrin_test::TestCa::shared().ca_file().string());
        }
        // run_side and run_noop use env_ and self_, so both must be set before the first round.
        env_ = tovrin_bench::child_environment(overrides);
        // The sync side is this same program started with --child; the link gives its full path
        // however it was started.
        self_ = stdfs::read_symlink("/proc/self/exe").string();
        bool ok = true;
        if (options_.noop_only) {
            // One sync fills the cache; every round is then one no-op re-sync over it.
            const stdfs::path folder = base / "0-0";
            ok = run_side(Ours, folder, base);
            for (int round = 0; round < options_.rounds && ok; ++round) {
                ok = run_noop(folder, base);
            }
        }
        for (int round = 0; round < options_.rounds && ok && !options_.noop_only; ++round) {
            // The order rotates, so that no side always runs first (cold) or last (after the others).
            for (std::size_t k = 0; k < 3 && ok; ++k) {
                // Round 0 runs sides 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1, so
                // three rounds put each side once in each place.
                const auto side = static_cast<Side>((k + static_cast<std::size_t>(round)) % 3);
                // Side and round name the folder, so "1-2" is curl in round 2. A folder of its own
                // makes each sync start without a cache.
                const stdfs::path folder = base / fmt::format("{}-{}", static_cast<int>(side), round);
                // The re-sync needs the folder the sync has just filled, so it runs here, before
                // the removal below. The && chain skips it after a failed sync, for the baselines,
                // and when `time_noop` is false.
                ok = run_side(side, folder, base) && (side != Ours || !time_noop || run_noop(folder, base));
                if (!options_.keep) {
                    // Removing each side's files before the next side starts keeps a RAM-backed
                    // folder from holding several copies of the world at once.
                    stdfs::remove_all(folder);
                }
            }
        }
        if (!options_.keep) {
            stdfs::remove_all(base);
        }
        return ok;
    }

    // Call this only after a successful run: the largest server load below is read from the
    // samples, of which there must be at least one.
    void print(const std::string& title) const {
        std::printf("\n%s: %zu files, %.0f MiB, %llu transfers in flight, %d rounds%s\n", title.c_str(),
                    files(), mib(), static_cast<unsigned long long>(kInFlight), options_.rounds,
                    delay_.count() != 0
                        ? fmt::format(", {} ms server delay per request", delay_.count()).c_str()
                        : "");
        std::printf("  %-16s %9s %9s %8s %9s %9s %6s %12s\n", "side", "wall min", "median", "MiB/s", "cpu s",
                    "cpu s/GiB", "peak", "connections");
        const double gib = mib() / 1024;
        for (std::size_t side = 0; side < 3; ++side) {
            const auto& s = samples_[side];
            // With --noop-only the baselines have no samples and get no row.
            if (s.empty()) {
                continue;
            }
            const auto walls = column(s, [](const Sample& x) { return x.wall; });
            const double cpu = median(column(s, [](const Sample& x) { return x.cpu; }));
            const double peak = median(column(s, [](const Sample& x) { return x.peak_kib; })) / 1024;
            const auto conns = column(s, [](const Sample& x) { return x.connections; });
            // Throughput comes from the median wall time: 1,024 MiB in a median of 2 s prints 512
            // MiB/s. Connections are shown as the lowest and highest count over the rounds.
            std::printf("  %-16s %8.2fs %8.2fs %8.0f %9.2f %9.2f %5.0fM %5.0f..%-5.0f\n", kSideNames[side],
                        minimum(walls), median(walls), mib() / median(walls), cpu, cpu / gib, peak,
                        *std::min_element(conns.begin(), conns.end()),
                        *std::max_element(conns.begin(), conns.end()));
        }
        // Gathers the server's load over all sides and rounds. When its maximum comes close to
        // kServerThreads, the server may have set the pace rather than the clients.
        const auto all_server = [&] {
            std::vector<double> v;
            for (const auto& s : samples_) {
                for (const auto& x : s) {
                    v.push_back(x.server_cores);
                }
            }
            return v;
        }();
        std::printf("  server: the tests' asio HTTPS server (HTTP/1.1, TLS), %zu threads in the benchmark's "
                    "process; busy %.1f cores at most of %zu\n",
                    kServerThreads, *std::max_element(all_server.begin(), all_server.end()), kServerThreads);
        // The text can state 0 content requests as fixed, since run_noop stores a sample only when
        // it counted none.
        if (!noop_.empty()) {
            const auto walls = column(noop_, [](const Sample& x) { return x.wall; });
            std::printf(
                "  no-op re-sync (whole process): min %.3f s, median %.3f s, cpu %.2f s, peak %.0f MiB, "
                "0 content requests%s\n",
                minimum(walls), median(walls), median(column(noop_, [](const Sample& x) { return x.cpu; })),
                median(column(noop_, [](const Sample& x) { return x.peak_kib; })) / 1024,
                median(walls) < 1.0 ? "" : "   MISSED: one second or more");
        }
        print_ratios();
    }

  private:
    void print_ratios() const {
        // Under --noop-only there is nothing to compare with. In a normal run that succeeded, each
        // round gave all three sides a sample, so aria2c needs no check of its own.
        if (samples_[Ours].empty() || samples_[Curl].empty()) {
            return;
        }
        const auto wall = [&](Side s) {
            return median(column(samples_[s], [](const Sample& x) { return x.wall; }));
        };
        const auto cpu = [&](Side s) {
            return median(column(samples_[s], [](const Sample& x) { return x.cpu; }));
        };
        const auto peak = [&](Side s) {
            return median(column(samples_[s], [](const Sample& x) { return x.peak_kib; })) / 1024;
        };
        // The sides fetch the same bytes, so the throughput ratio is the inverse ratio of wall
        // times: curl at 3 s against the sync at 2 s gives 1.50x.
        const double speed = wall(Curl) / wall(Ours);
        // The GiB cancel out for the same reason, which leaves plain CPU time over CPU time. Below
        // 1 the sync used less.
        const double cpu_ratio = cpu(Ours) / cpu(Curl);
        // A difference in MiB, not a ratio: 60 MiB for the sync and 40 MiB for curl prints +20,
        // within the target.
        const double extra = peak(Ours) - peak(Curl);
        std::printf("  ratios: sync throughput %.2fx curl's (target >= 1.00%s), %.2fx aria2c's\n", speed,
                    speed >= 1.0 ? "" : ", MISSED", wall(Aria) / wall(Ours));
        std::printf("          sync CPU per GiB %.2fx curl's (target <= 1.50%s), %.2fx aria2c's\n", cpu_ratio,
                    cpu_ratio <= 1.5 ? "" : ", MISSED", cpu(Ours) / cpu(Aria));
        std::printf("          sync peak memory curl's %+.0f MiB (target <= +30%s), aria2c's %+.0f MiB\n",
                    extra, extra <= 30 ? "" : ", MISSED", peak(Ours) - peak(Aria));
    }

    // The order is the one child_main reads from argv[2] to argv[5], and main takes the child path
    // only when all six entries are there.
    std::vector<std::string> sync_args(const stdfs::path& env_dir) const {
        return {self_,
                "--child",
                env_dir.string(),
                md5_display(world_.root_key()),
                std::to_string(world_.deploy_size()),
                std::to_string(world_.required_size())};
    }

    std::vector<std::string> baseline_args(Side side, const stdfs::path& folder,
                                           const stdfs::path& base) const {
        const std::string ca = tovrin_test::TestCa::shared().ca_file().string();
        const std::string prefix = fmt::format("https://localhost:{}", server_.port());
        // Turns a remote path into a single file name, "/a/b.c" into "a_b.c", so the baselines
        // need no subfolders. The path must start with a slash, as the first character is dropped.
        const auto flat = [](const std::string& remote) {
            std::string name = remote.substr(1);
            std::replace(name.begin(), name.end(), '/', '_');
            return name;
        };
        if (side == Curl) {
            const stdfs::path config = base / "curl.txt";
            // The list goes through a file because many thousands of URLs could exceed the limit
            // on a command line. The stream closes when this function returns, before run_side
            // starts curl.
            std::ofstream out(config);
            for (const auto& r : remotes_) {
                out << "url = \"" << prefix << r << "\"\noutput = \"" << (folder / flat(r)).string()
                    << "\"\n";
            }
            // --fail turns an HTTP error into a non-zero exit instead of a saved error page;
            // --parallel-immediate opens new connections at once rather than waiting to share one.
            return {"curl",
                    "--parallel",
                    "--parallel-max",
                    std::to_string(kInFlight),
                    "--parallel-immediate",
                    "--no-progress-meter",
                    "--fail",
                    "--cacert",
                    ca,
                    "--config",
                    config.string()};
        }
        const stdfs::path input = base / "aria2.txt";
        std::ofstream out(input);
        for (const auto& r : remotes_) {
            // aria2c takes an indented line as an option of the URL above it, so the leading
            // spaces are needed.
            out << prefix << r << "\n  out=" << flat(r) << "\n";
        }
        // One connection per server and no splitting mean one connection per file, as with curl.
        // --no-conf keeps the user's own settings out of the result, and --file-allocation=none
        // avoids time spent reserving space.
        return {"aria2c",
                "--no-conf",
                "-q",
                "--deferred-input=true",
                "--disable-ipv6=true",
                "--auto-save-interval=0",
                "--input-file=" + input.string(),
                "--dir=" + folder.string(),
                "--max-concurrent-downloads=" + std::to_string(kInFlight),
                "--max-connection-per-server=1",
                "--split=1",
                "--ca-certificate=" + ca,
                "--allow-overwrite=true",
                "--auto-file-renaming=false",
                "--file-allocation=none",
                "--max-tries=3"};
    }

    bool run_side(Side side, const stdfs::path& folder, const stdfs::path& base) {
        stdfs::create_directories(folder);
        // The sync gets a "production" folder inside `folder`; run_noop must name the same one to
        // find the filled cache.
        auto args = side == Ours ? sync_args(folder / "production") : baseline_args(side, folder, base);
        if (const char* wrap = std::getenv("TOVRIN_BENCH_WRAP"); wrap != nullptr && *wrap != '\0') {
            // The wrapper goes first and receives the real command as its arguments. Only this
            // process is wrapped, not the flush below or the no-op re-sync.
            args.insert(args.begin(), wrap);
        }
        server_.clear_requests();
        // Both counters are running totals, so they are read before the side starts and subtracted
        // afterwards.
        const std::size_t before = server_.connections_accepted();
        // The server runs on threads of this process while the sides are children of the helper,
        // so this process's CPU time leaves the sides' own out.
        const double server_before = tovrin_bench::own_cpu_seconds();
        // child.out lies in `base`, outside `folder`, so it does not count in folder_bytes.
        ProcessRun run = spawner_.run(args, env_, base / "child.out");
        if (side != Ours && run.status == 0) {
            // The sync's files are durable when it ends; the baselines' only after a flush.
            const ProcessRun flush = spawner_.run({"sync", "-f", folder.string()}, env_, base / "flush.out");
            // The flush adds to wall and CPU time and its status decides the result, but the peak
            // memory stays that of the downloader.
            run.seconds += flush.seconds;
            run.cpu_seconds += flush.cpu_seconds;
            run.status = flush.status;
        }
        // Server CPU over wall time gives cores: 4 s of CPU during a 2 s run is 2.0. The floor of
        // 1 ms avoids dividing by zero when a child could not be started.
        Sample sample{run.seconds, run.cpu_seconds, run.peak_kib, server_.connections_accepted() - before,
                      (tovrin_bench::own_cpu_seconds() - server_before) / std::max(run.seconds, 1e-3)};
        if (run.status != 0) {
            std::fprintf(stderr, "%s failed (%d): %s\n", kSideNames[side], run.status, run.output.c_str());
            return false;
        }
        // Only the baselines are held to the byte count; the sync reports failed files through its
        // exit status.
        if (side != Ours && folder_bytes(folder) != bytes_) {
            std::fprintf(stderr, "%s fetched %llu of %llu bytes\n", kSideNames[side],
                         static_cast<unsigned long long>(folder_bytes(folder)),
                         static_cast<unsigned long long>(bytes_));
            return false;
        }
        std::printf("    %-16s %7.2f s  cpu %6.2f s  peak %5ld MiB  %4zu connections  server %.1f cores\n",
                    kSideNames[side], sample.wall, sample.cpu, sample.peak_kib / 1024, sample.connections,
                    sample.server_cores);
        std::fflush(stdout);
        // Stored only after the checks above, so the medians never include a failed run.
        samples_[side].push_back(sample);
        return true;
    }

    // Requires a folder that run_side has already synced. Clearing the request list first means
    // that what is counted below belongs to this re-sync alone.
    bool run_noop(const stdfs::path& folder, const stdfs::path& base) {
        server_.clear_requests();
        const ProcessRun again = spawner_.run(sync_args(folder / "production"), env_, base / "child.out");
        std::size_t content = 0;
        // Only paths below /cdndata/ count as content; other requests do not fail the re-sync.
        for (const auto& r : server_.requests()) {
            content += r.path.starts_with("/cdndata/") ? 1 : 0;
        }
        if (again.status != 0 || content != 0) {
            std::fprintf(stderr, "re-sync failed (%d, %zu content requests): %s\n", again.status, content,
                         again.output.c_str());
            return false;
        }
        std::printf("    %-16s %7.3f s  cpu %6.2f s  peak %5ld MiB\n", "no-op re-sync", again.seconds,
                    again.cpu_seconds, again.peak_kib / 1024);
        // Connections and server load are left at zero, as print reads neither for the re-sync.
        noop_.push_back(Sample{again.seconds, again.cpu_seconds, again.peak_kib, 0, 0});
        return true;
    }

    tovrin_bench::Spawner& spawner_;
    const Options& options_;
    std::chrono::milliseconds delay_;
    // Members are destroyed in reverse order, so the server goes before the world whose handler it
    // calls.
    tovrin_test::GameWorld world_;
    tovrin_test::HttpsServer server_;
    // A sorted set, so both baselines list the files in the same order in each round.
    std::set<std::string> remotes_;
    std::uint64_t bytes_ = 0;
    std::vector<std::string> env_;
    std::string self_;
    std::array<std::vector<Sample>, 3> samples_;
    std::vector<Sample> noop_;
};

// Empty parts are dropped: "2000,,20000," gives two entries and an empty text gives none. Without
// a further comma, min turns npos into the text's end, and the next `at` lies past it and ends the
// loop.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        if (comma > at) {
            parts.push_back(text.substr(at, comma - at));
        }
        at = comma + 1;
    }
    return parts;
}

stdfs::path folder_of_kind(const std::string& kind, const std::string& name) {
    // The RAM-backed folder, or one on the disk below the working folder (the build folder's bench/).
    return kind == "shm" ? stdfs::path("/dev/shm") / name : stdfs::current_path() / name;
}

} // namespace

int main(int argc, char** argv) {
    // Tested before anything else, so the timed child neither forks a helper nor parses options,
    // which would add to its figures.
    if (argc >= 6 && std::strcmp(argv[1], "--child") == 0) {
        return child_main(argv);
    }
    // One helper serves all cases, and it is forked before any world is generated, while this
    // process is still small.
    tovrin_bench::Spawner spawner;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that lacks its value matches no branch and ends in the usage message.
        const bool has_value = i + 1 < argc;
        if (arg == "--files" && has_value) {
            options.sizes.clear();
            for (const auto& n : split(argv[++i])) {
                options.sizes.push_back(std::strtoul(n.c_str(), nullptr, 10));
            }
        } else if (arg == "--mib" && has_value) {
            options.mib = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--rounds" && has_value) {
            // At least one round is kept, since print needs a sample.
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--folders" && has_value) {
            options.folders = split(argv[++i]);
        } else if (arg == "--delay-files" && has_value) {
            options.delay_files = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--short") {
            // Replaces all options given so far, so the order counts: "--short --keep" keeps the
            // folders, "--keep --short" does not.
            options = Options{{2000}, 64, 1, {"shm"}, 0, false};
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--noop-only") {
            options.noop_only = true;
            // A --delay-files after this one sets the count again and brings the delay case back.
            options.delay_files = 0;
        } else {
            std::fprintf(stderr,
                         "usage: bench_sync [--files N,...] [--mib N] [--rounds N] [--folders shm,disk] "
                         "[--delay-files N (0: none)] [--short] [--keep] [--noop-only]\n");
            return 2;
        }
    }

    struct Case {
        std::size_t files;
        std::vector<std::string> folders;
        std::chrono::milliseconds delay;
    };
    std::vector<Case> cases;
    for (const auto files : options.sizes) {
        cases.push_back({files, options.folders, std::chrono::milliseconds(0)});
    }
    if (options.delay_files != 0) {
        // The delay case runs last and only in the first folder kind given.
        cases.push_back({options.delay_files, {options.folders.front()}, std::chrono::milliseconds(20)});
    }

    bool ok = true;
    for (const auto& c : cases) {
        const auto made = Steady::now();
        // One world and server serve all folder kinds of a case; the time printed covers making
        // both.
        Bench bench(spawner, options, c.files, c.delay);
        std::printf("world of %zu files, %.0f MiB, made in %.1f s\n", bench.files(), bench.mib(),
                    std::chrono::duration<double>(Steady::now() - made).count());
        for (const auto& folder : c.folders) {
            const std::string title = fmt::format("{} files in {}{}", bench.files(),
                                                  folder == "shm" ? "/dev/shm (RAM)" : "a disk folder",
                                                  c.delay.count() != 0 ? ", 20 ms delay" : "");
            std::printf("%s\n", title.c_str());
            // The process id in the name keeps two benchmarks running at once out of each other's
            // folders.
            const auto base = folder_of_kind(folder, fmt::format("tovrin-bench-sync-{}", getpid()));
            // The no-op re-sync is timed only without a server delay.
            if (!bench.run(base, c.delay.count() == 0)) {
                ok = false;
                // The first failure ends the whole benchmark: this leaves the folder loop, and the
                // check below leaves the cases.
                break;
            }
            bench.print(title);
            std::fflush(stdout);
        }
        if (!ok) {
            break;
        }
    }
    return ok ? 0 : 1;
}
