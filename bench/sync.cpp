// Syncs a generated game world (by default about 20,000 files, 1 GiB: bundles, loose files and their tables)
// from the local HTTPS test server with 16 transfers in flight (one mirror, 16 downloads per mirror), and
// fetches the same files with `aria2c -j 16` in the same run; prints both times, their ratio and the peak
// memory of both, then times a no-op re-sync of the synced cache. Each side runs as a child process, so its
// peak memory is its own (the server and the world stay in this process).
//
//   bench_sync [--files N] [--mib N] [--rounds N] [--keep]
//
// Exits non-zero when a run fails, when the sync is slower than aria2c, or when the no-op re-sync takes a
// second or more.
#include "net/sync/sync.hpp"
#include "core/dev_network/dev_network.hpp"
#include "core/runtime/runtime.hpp"
#include "net/http/http.hpp"
#include "net/mirror/mirror.hpp"
#include "tests/support/game_world.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/test_ca.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

using namespace tovrin_net;
using namespace tovrin_core::runtime;
namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kInFlight = 16;
constexpr const char* kHost = "cdn.drakensang.com";

// ----------------------------------------------------------------------------------------- the child

// bench_sync --child ENV_DIR ROOT_KEY DEPLOY_SIZE REQUIRED_SIZE: one sync of scope Complete.
int child_main(char** argv) {
    const stdfs::path env_dir = argv[2];
    const auto root_key = parse_md5_hex(argv[3]);
    if (!root_key) {
        std::fprintf(stderr, "bad root key\n");
        return 2;
    }
    Runtime rt(4);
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

    const auto start = Steady::now();
    auto joined = block_on(rt.executor(), sync::sync_content(request, progress, services::system_services()));
    const double took = std::chrono::duration<double>(Steady::now() - start).count();
    if (!joined) {
        std::fprintf(stderr, "sync task: %s\n", joined.error().message.c_str());
        return 1;
    }
    if (!*joined) {
        std::fprintf(stderr, "sync: %s\n", joined->error().display().c_str());
        return 1;
    }
    const auto& report = **joined;
    std::printf("%.3f %u %u %u %zu\n", took, report.downloaded, report.cached, report.linked,
                report.failures.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(report.failures.size(), 5); ++i) {
        std::fprintf(stderr, "failed: %s: %s\n", report.failures[i].path.c_str(),
                     report.failures[i].message.c_str());
    }
    return report.failures.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------- the parent

struct ProcessRun {
    double seconds = 0;
    long peak_kib = 0;
    double cpu_seconds = 0; // user and system time
    int status = -1;
    std::string output;
};

// Runs a program with its output in a file, and measures its wall time and its peak resident memory.
ProcessRun run_process(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const stdfs::path& output) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    ProcessRun run;
    const auto start = Steady::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return run;
}

// Children are started by a helper process forked at the very start, while this process is still small:
// a program started from a large process (posix_spawn shares its memory until the exec) inherits its peak
// resident size, which would hide the child's own.
class Spawner {
  public:
    Spawner() {
        int to_helper[2];
        int from_helper[2];
        if (pipe(to_helper) != 0 || pipe(from_helper) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(to_helper[1]);
            close(from_helper[0]);
            serve(to_helper[0], from_helper[1]);
            _exit(0);
        }
        close(to_helper[0]);
        close(from_helper[1]);
        out_ = to_helper[1];
        in_ = from_helper[0];
    }
    ~Spawner() {
        close(out_);
        close(in_);
        waitpid(pid_, nullptr, 0);
    }

    ProcessRun run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const stdfs::path& output) {
        std::string message;
        auto put = [&](const std::string& field) { message += std::to_string(field.size()) + ":" + field; };
        put(output.string());
        put(std::to_string(args.size()));
        for (const auto& a : args) {
            put(a);
        }
        put(std::to_string(env.size()));
        for (const auto& e : env) {
            put(e);
        }
        write_all(out_, std::to_string(message.size()) + "\n" + message);
        std::string line = read_line(in_);
        ProcessRun result;
        std::sscanf(line.c_str(), "%lf %ld %lf %d", &result.seconds, &result.peak_kib, &result.cpu_seconds,
                    &result.status);
        std::ifstream in(output);
        std::getline(in, result.output);
        return result;
    }

  private:
    static void write_all(int fd, const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                std::exit(1);
            }
            done += static_cast<std::size_t>(n);
        }
    }
    static std::string read_line(int fd) {
        std::string line;
        char c = 0;
        while (read(fd, &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        return line;
    }
    static bool read_exact(int fd, std::string& out, std::size_t n) {
        out.resize(n);
        std::size_t done = 0;
        while (done < n) {
            const auto got = read(fd, out.data() + done, n - done);
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    [[noreturn]] static void serve(int in, int out) {
        for (;;) {
            const std::string header = read_line(in);
            std::string message;
            if (header.empty() || !read_exact(in, message, std::strtoul(header.c_str(), nullptr, 10))) {
                _exit(0);
            }
            std::size_t at = 0;
            auto take = [&] {
                const std::size_t colon = message.find(':', at);
                const std::size_t n = std::strtoul(message.c_str() + at, nullptr, 10);
                std::string field = message.substr(colon + 1, n);
                at = colon + 1 + n;
                return field;
            };
            const stdfs::path output = take();
            std::vector<std::string> args(std::strtoul(take().c_str(), nullptr, 10));
            for (auto& a : args) {
                a = take();
            }
            std::vector<std::string> env(std::strtoul(take().c_str(), nullptr, 10));
            for (auto& e : env) {
                e = take();
            }
            const ProcessRun r = run_process(args, env, output);
            write_all(out, fmt::format("{} {} {} {}\n", r.seconds, r.peak_kib, r.cpu_seconds, r.status));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

// The environment of the children: no proxies, and the network overrides that send every host to the
// server and trust the test CA.
std::vector<std::string> child_environment(const stdfs::path& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower.ends_with("_proxy") || name == tovrin_core::dev_network::kVariable) {
            continue;
        }
        env.emplace_back(entry);
    }
    env.push_back(std::string(tovrin_core::dev_network::kVariable) + "=" + overrides.string());
    return env;
}

std::uint64_t folder_bytes(const stdfs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
    }
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long max_of(const std::vector<long>& v) {
    return *std::max_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "--child") == 0) {
        return child_main(argv);
    }
    Spawner spawner;
    std::size_t files = 20000;
    std::size_t mib = 1024;
    int rounds = 3;
    bool keep = false;
    std::vector<std::string> aria2_extra;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--files" && i + 1 < argc) {
            files = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--mib" && i + 1 < argc) {
            mib = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--aria2-opt" && i + 1 < argc) {
            aria2_extra.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_sync [--files N] [--mib N] [--rounds N] [--keep]\n");
            return 2;
        }
    }

    // About 5% of the files are bundles holding as many bytes as all loose files together; the rest are
    // loose files in directories of about 1,000; every game file is random, so nothing compresses.
    tovrin_test::WorldSpec spec;
    spec.seed = 20000;
    spec.required_bundles = std::max<std::size_t>(files / 200, 1);
    spec.optional_bundles = std::max<std::size_t>(files / 20, 1) - spec.required_bundles;
    const std::size_t bundles = spec.required_bundles + spec.optional_bundles;
    spec.loose_dirs = std::max<std::size_t>((files - bundles) / 1000, 1);
    spec.covered_per_dir = 5;
    spec.loose_per_dir = (files - bundles) / spec.loose_dirs;
    const std::size_t loose = spec.loose_dirs * spec.loose_per_dir;
    spec.files_per_bundle = std::max<std::size_t>(loose / bundles, 1);
    spec.file_size = (mib << 20) / (loose + bundles * spec.files_per_bundle);
    spec.random_bytes = true;
    spec.zlib_level = 0;
    const auto made = Steady::now();
    const tovrin_test::GameWorld world(spec);
    const auto remotes = world.fetched_remotes(sync::Scope::Complete);
    std::uint64_t bytes = 0;
    for (const auto& r : remotes) {
        bytes += world.by_remote().at(r)->served.size();
    }
    std::printf("world: %zu files, %.1f MiB (%zu bundles, %zu loose files, %zu tables), made in %.1f s\n",
                remotes.size(), static_cast<double>(bytes) / (1 << 20), bundles, world.loose_files().size(),
                world.tables().size(), std::chrono::duration<double>(Steady::now() - made).count());

    tovrin_test::HttpsServer server({.tls = true, .threads = 8});
    server.otherwise(world.handler());

    const stdfs::path work = stdfs::current_path() / fmt::format("bench-sync-{}", getpid());
    stdfs::create_directories(work);
    const stdfs::path overrides = work / "network.json";
    {
        std::ofstream out(overrides);
        out << fmt::format(R"({{"connectTo": ["{}"], "caFile": "{}"}})", server.connect_to_all(),
                           tovrin_test::TestCa::shared().ca_file().string());
    }
    const auto env = child_environment(overrides);
    const stdfs::path urls = work / "aria2.txt";
    {
        std::ofstream out(urls);
        for (const auto& r : remotes) {
            std::string name = r.substr(1);
            std::replace(name.begin(), name.end(), '/', '_');
            out << "https://localhost:" << server.port() << r << "\n  out=" << name << "\n";
        }
    }
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();

    std::vector<double> ours, theirs, noop;
    std::vector<long> ours_peak, theirs_peak, noop_peak;
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        const stdfs::path env_dir = work / fmt::format("ours-{}", round) / "production";
        auto sync_run =
            spawner.run({self, "--child", env_dir.string(), md5_display(world.root_key()),
                         std::to_string(world.deploy_size()), std::to_string(world.required_size())},
                        env, work / "child.out");
        server.clear_requests();
        if (sync_run.status != 0) {
            std::fprintf(stderr, "sync failed (%d): %s\n", sync_run.status, sync_run.output.c_str());
            failed = true;
            break;
        }
        ours.push_back(sync_run.seconds);
        ours_peak.push_back(sync_run.peak_kib);

        auto again = spawner.run({self, "--child", env_dir.string(), md5_display(world.root_key()),
                                  std::to_string(world.deploy_size()), std::to_string(world.required_size())},
                                 env, work / "child.out");
        if (again.status != 0 || !server.requests().empty()) {
            std::fprintf(stderr, "re-sync failed (%d, %zu requests): %s\n", again.status,
                         server.requests().size(), again.output.c_str());
            failed = true;
            break;
        }
        noop.push_back(std::strtod(again.output.c_str(), nullptr));
        noop_peak.push_back(again.peak_kib);

        const stdfs::path aria_dir = work / fmt::format("aria2-{}", round);
        std::vector<std::string> aria_args = {"aria2c",
                                              "--no-conf",
                                              "--input-file=" + urls.string(),
                                              "--dir=" + aria_dir.string(),
                                              "--max-concurrent-downloads=" + std::to_string(kInFlight),
                                              "--max-connection-per-server=1",
                                              "--split=1",
                                              "--ca-certificate=" +
                                                  tovrin_test::TestCa::shared().ca_file().string(),
                                              "--allow-overwrite=true",
                                              "--auto-file-renaming=false",
                                              "--file-allocation=none",
                                              "--console-log-level=error",
                                              "--summary-interval=0",
                                              "--download-result=hide",
                                              "--max-tries=3"};
        aria_args.insert(aria_args.end(), aria2_extra.begin(), aria2_extra.end());
        const std::size_t connections_before = server.connections_accepted();
        auto aria = spawner.run(aria_args, env, work / "aria2.out");
        std::printf("aria2c connections: %zu\n", server.connections_accepted() - connections_before);
        server.clear_requests();
        const std::uint64_t got = aria.status == 0 ? folder_bytes(aria_dir) : 0;
        if (aria.status != 0 || got != bytes) {
            std::fprintf(stderr, "aria2c failed (%d, %llu of %llu bytes)\n", aria.status,
                         static_cast<unsigned long long>(got), static_cast<unsigned long long>(bytes));
            failed = true;
            break;
        }
        theirs.push_back(aria.seconds);
        theirs_peak.push_back(aria.peak_kib);
        std::printf("round %d: sync %.2f s (cpu %.2f s, %ld MiB peak), aria2c %.2f s (cpu %.2f s, %ld MiB "
                    "peak), no-op "
                    "re-sync %.3f s\n",
                    round + 1, sync_run.seconds, sync_run.cpu_seconds, sync_run.peak_kib / 1024, aria.seconds,
                    aria.cpu_seconds, aria.peak_kib / 1024, noop.back());
        std::fflush(stdout);
        if (!keep) {
            stdfs::remove_all(work / fmt::format("ours-{}", round));
            stdfs::remove_all(aria_dir);
        }
    }
    if (!keep) {
        stdfs::remove_all(work);
    }
    if (failed) {
        return 1;
    }

    const double o = median(ours);
    const double t = median(theirs);
    const double n = median(noop);
    const double total_mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("\n%zu files, %.0f MiB, %llu in flight, median of %d rounds (wall time of each process)\n",
                remotes.size(), total_mib, static_cast<unsigned long long>(kInFlight), rounds);
    std::printf("sync_content:  %.2f s  %.0f MiB/s  %.0f files/s  peak %ld MiB\n", o, total_mib / o,
                remotes.size() / o, max_of(ours_peak) / 1024);
    std::printf("aria2c -j 16:  %.2f s  %.0f MiB/s  %.0f files/s  peak %ld MiB\n", t, total_mib / t,
                remotes.size() / t, max_of(theirs_peak) / 1024);
    std::printf("ratio (sync time / aria2c time): %.2f\n", o / t);
    std::printf("no-op re-sync: %.3f s (peak %ld MiB)\n", n, max_of(noop_peak) / 1024);
    bool ok = true;
    if (o > t) {
        std::printf("FAIL: the sync is slower than aria2c\n");
        ok = false;
    }
    if (n >= 1.0) {
        std::printf("FAIL: the no-op re-sync takes a second or more\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
