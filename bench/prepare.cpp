// Times the launcher's preparation on a content cache that is already complete against the bare no-op sync
// of the same cache, side by side in one run. The cache is the sync benchmark's world (by default about
// 20,000 files, 1 GiB), filled once before the rounds by the launcher itself.
//
// Both sides run as whole child processes:
// - the preparation: `tovrin-headless --until-ready` with a settings folder whose content root holds the
//   cache, against the local portal and mirror; it loads the settings, builds the state, asks the portal for
//   the content version and the manifest, ranks the mirrors, checks the game client, syncs and ends at
//   "ready";
// - the bare sync: this program's `--child` mode, which syncs the same cache from the same mirror with the
//   same parallelism, and nothing else.
// Each round runs both, the order alternating; the report gives wall time (min and median), CPU time and
// peak memory of each side, and the ratio of the medians.
//
//   bench_prepare [--files N] [--mib N] [--rounds N] [--headless PATH]
//
// Exits non-zero when a run fails, when the bare sync asked for content, or when the preparation takes more
// than 1.2 times the bare sync (median against median).
#include "bench/support/bench_world.hpp"
#include "bench/support/child_process.hpp"
#include "core/runtime/runtime.hpp"
#include "launcher/settings/settings.hpp"
#include "net/http/http.hpp"
#include "net/mirror/mirror.hpp"
#include "net/services/services.hpp"
#include "net/store/folders.hpp"
#include "net/sync/sync.hpp"
#include "tests/support/content_portal.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace tovrin_net;
namespace stdfs = std::filesystem;
using tovrin_bench::ProcessRun;

namespace {

constexpr std::uint8_t kParallel = 16;
constexpr double kLimit = 1.2;

// bench_prepare --child CONTENT_ROOT ROOT_KEY DEPLOY_SIZE REQUIRED_SIZE: one sync of scope Complete of the
// production cache below CONTENT_ROOT from the content host.
int child_main(char** argv) {
    const auto root_key = parse_md5_hex(argv[3]);
    if (!root_key) {
        std::fprintf(stderr, "bad root key\n");
        return 2;
    }
    tovrin_core::runtime::Runtime rt(2);
    const auto& services = services::system_services();
    auto endpoint =
        http::build_cdn_endpoint(rt.executor(), std::string(tovrin_test::kContentHost), kParallel, services);
    if (!endpoint) {
        std::fprintf(stderr, "endpoint: %s\n", endpoint.error().display().c_str());
        return 2;
    }
    const auto folders = store::env_folders(argv[2], tovrin_core::env::Environment::Production);
    auto request = std::make_shared<sync::SyncRequest>();
    request->env_dir = folders.env_dir;
    request->other_caches = folders.other_caches;
    request->mirrors = {std::make_shared<mirror::MirrorStat>(*endpoint)};
    request->root_key = *root_key;
    request->parallel = kParallel;
    request->deploy_size = std::strtoull(argv[4], nullptr, 10);
    request->required_size = std::strtoull(argv[5], nullptr, 10);
    request->scope = sync::Scope::Complete;
    auto progress = std::make_shared<sync::SyncProgress>();
    auto joined =
        tovrin_core::runtime::block_on(rt.executor(), sync::sync_content(request, progress, services));
    if (!joined || !*joined) {
        std::fprintf(stderr, "sync failed\n");
        return 1;
    }
    const auto& report = **joined;
    std::printf("%u %u %zu\n", report.downloaded, report.cached, report.failures.size());
    return report.downloaded == 0 && report.failures.empty() ? 0 : 1;
}

struct Side {
    std::string name;
    std::vector<double> wall, cpu;
    std::vector<long> peak_kib;

    void add(const ProcessRun& run) {
        wall.push_back(run.seconds);
        cpu.push_back(run.cpu_seconds);
        peak_kib.push_back(run.peak_kib);
    }
    void print() const {
        std::printf("%-12s wall min %.3f s, median %.3f s; cpu median %.3f s; peak memory median %.1f MiB\n",
                    name.c_str(), tovrin_bench::minimum(wall), tovrin_bench::median(wall),
                    tovrin_bench::median(cpu),
                    tovrin_bench::median(std::vector<double>(peak_kib.begin(), peak_kib.end())) / 1024);
    }
};

stdfs::path default_headless() {
    return stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "headless" /
           "tovrin-headless";
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "--child") == 0) {
        return child_main(argv);
    }
    tovrin_bench::Spawner spawner;
    std::size_t files = 20000;
    std::size_t mib = 1024;
    int rounds = 5;
    stdfs::path headless = default_headless();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--files" && i + 1 < argc) {
            files = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--mib" && i + 1 < argc) {
            mib = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--headless" && i + 1 < argc) {
            headless = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_prepare [--files N] [--mib N] [--rounds N] [--headless PATH]\n");
            return 2;
        }
    }
    if (!stdfs::exists(headless)) {
        std::fprintf(stderr, "no tovrin-headless at %s (build it, or pass --headless)\n", headless.c_str());
        return 2;
    }

    const auto made = std::chrono::steady_clock::now();
    tovrin_test::ContentPortal content(tovrin_bench::bench_world_spec(files, mib));
    std::printf("world: %zu files in the cache, made in %.1f s\n",
                content.world.cache_names(sync::Scope::Complete).size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());

    const stdfs::path work = stdfs::current_path() / fmt::format("bench-prepare-{}", getpid());
    const stdfs::path config = work / "config";
    const stdfs::path games = work / "games";
    stdfs::create_directories(config);
    auto settings = tovrin_launcher::settings::default_settings();
    settings.content_root = games.string();
    settings.scope = tovrin_launcher::dto::Scope::Complete;
    settings.parallel = kParallel;
    tovrin_launcher::settings::FileState file_state;
    if (auto written = tovrin_launcher::settings::write_settings(config, settings, file_state); !written) {
        std::fprintf(stderr, "settings: %s\n", written.error().c_str());
        return 1;
    }
    const stdfs::path overrides = work / "network.json";
    std::ofstream(overrides) << content.network_overrides();
    auto env = tovrin_bench::child_environment(overrides);
    env.push_back("TOVRIN_DATA_DIR=" + config.string());
    env.push_back("TOVRIN_LOG=off");
    env.push_back("TMPDIR=" + work.string());

    const std::vector<std::string> prepare_args{headless.string(), "--until-ready"};
    const std::vector<std::string> sync_args{stdfs::read_symlink("/proc/self/exe").string(),
                                             "--child",
                                             games.string(),
                                             md5_display(content.world.root_key()),
                                             std::to_string(content.world.deploy_size()),
                                             std::to_string(content.world.required_size())};

    const auto fill = spawner.run(prepare_args, env, work / "fill.out");
    if (fill.status != 0) {
        std::fprintf(stderr, "the first preparation failed (%d)\n", fill.status);
        stdfs::remove_all(work);
        return 1;
    }
    std::printf("cache filled by the launcher in %.1f s\n", fill.seconds);

    Side prepare{"preparation", {}, {}, {}};
    Side bare{"bare sync", {}, {}, {}};
    bool failed = false;
    for (int round = 0; round < rounds && !failed; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool prepare_turn = (round + turn) % 2 == 0;
            content.mirror.clear_requests();
            const auto run = prepare_turn ? spawner.run(prepare_args, env, work / "prepare.out")
                                          : spawner.run(sync_args, env, work / "sync.out");
            const std::size_t requests = content.mirror.requests().size();
            if (run.status != 0 || (!prepare_turn && requests != 0)) {
                std::fprintf(stderr, "%s failed (status %d, %zu mirror requests): %s\n",
                             prepare_turn ? "the preparation" : "the bare sync", run.status, requests,
                             run.output.c_str());
                failed = true;
                break;
            }
            (prepare_turn ? prepare : bare).add(run);
            std::printf("round %d: %-12s %.3f s, cpu %.3f s, %ld MiB peak, %zu mirror requests\n", round + 1,
                        prepare_turn ? "preparation" : "bare sync", run.seconds, run.cpu_seconds,
                        run.peak_kib / 1024, requests);
            std::fflush(stdout);
        }
    }
    stdfs::remove_all(work);
    if (failed) {
        return 1;
    }
    prepare.print();
    bare.print();
    const double ratio = tovrin_bench::median(prepare.wall) / tovrin_bench::median(bare.wall);
    std::printf("preparation / bare sync (median wall): %.2fx (limit %.1fx)\n", ratio, kLimit);
    return ratio <= kLimit ? 0 : 1;
}
