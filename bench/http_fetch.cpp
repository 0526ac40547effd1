// Fetches 2,000 files of 64 KiB from the local HTTPS test server with 16 transfers in flight through
// fetch_cdn_file (MD5 checked, counted), and the same files with `curl --parallel --parallel-max 16` in the
// same run; prints both times and their ratio. Also times the abort of 100 transfers in flight.
//
//   bench_http_fetch [files] [rounds]
#include "net/http/http.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/test_ca.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tovrin_net;
using namespace tovrin_net::http;
using namespace tovrin_core::runtime;
using Clock_ = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileSize = 64 * 1024;
// Used three ways: it is passed to the endpoint, sets the number of workers and becomes curl's
// --parallel-max, so changing it here keeps both sides at the same concurrency.
constexpr std::size_t kInFlight = 16;

double seconds_since(Clock_::time_point start) {
    return std::chrono::duration<double>(Clock_::now() - start).count();
}

// Returns the seconds that kInFlight workers need for all the files. The endpoint is built before
// the clock starts, so its setup is not part of the figure. Any failure ends the program, so a
// broken run never reaches the medians.
double run_ours(Runtime& rt, std::size_t files, const Md5Digest& md5) {
    auto endpoint =
        build_cdn_endpoint(rt.executor(), "cdn.drakensang.com", kInFlight, tovrin_test::current_services());
    if (!endpoint) {
        std::fprintf(stderr, "endpoint: %s\n", endpoint.error().display().c_str());
        std::exit(1);
    }
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto failures = std::make_shared<std::atomic<std::size_t>>(0);
    const tovrin_net::services::Services net_services = tovrin_test::current_services();
    const auto* with = &net_services; // outlives every fetch below
    std::shared_ptr<const CdnEndpoint> ep = *endpoint;
    const auto start = Clock_::now();
    std::vector<JoinHandle<void>> workers;
    for (std::size_t w = 0; w < kInFlight; ++w) {
        workers.push_back(spawn(rt.executor(), [=]() -> Task<void> {
            // fetch_add hands each index to exactly one worker, so no file is fetched twice or
            // left out. A worker stops on its first index past the end: with 2,000 files and 16
            // workers, next finishes at 2,016.
            for (std::size_t i = next->fetch_add(1); i < files; i = next->fetch_add(1)) {
                auto result =
                    co_await fetch_cdn_file(ep, "bench/" + std::to_string(i), md5, counter, 1, *with);
                if (!result) {
                    failures->fetch_add(1);
                }
            }
        }));
    }
    // Every worker must end before the clock is read, and before this function returns: they hold
    // a pointer to net_services, which lives on this stack frame.
    for (auto& w : workers) {
        (void)block_on(rt.executor(), w.join());
    }
    const double took = seconds_since(start);
    // The byte total is checked besides the failures: 2,000 files must add up to exactly
    // 131,072,000 bytes, so a short or repeated body shows even when each fetch reported success.
    if (failures->load() != 0 || counter->load() != files * kFileSize) {
        std::fprintf(stderr, "ours: %zu failures, %llu bytes\n", failures->load(),
                     static_cast<unsigned long long>(counter->load()));
        std::exit(1);
    }
    return took;
}

// Times one curl process for the same files. The list of URLs is written before the clock starts,
// but starting the shell and curl and reading that list count towards the time.
double run_curl(const tovrin_test::HttpsServer& server, std::size_t files,
                const std::filesystem::path& folder) {
    const auto config = folder / "curl.cfg";
    {
        std::ofstream out(config);
        for (std::size_t i = 0; i < files; ++i) {
            out << "url = \"https://cdn.drakensang.com/bench/" << i << "\"\noutput = \"/dev/null\"\n";
        }
    }
    // --connect-to sends the connections to the local server while the URLs keep the real host
    // name, and --noproxy '*' keeps a configured proxy out of the way. --fail turns an HTTP error
    // status into a non-zero exit code, which is checked below.
    const std::string command =
        "curl --silent --no-progress-meter --show-error --fail --parallel --parallel-max " +
        std::to_string(kInFlight) + " --cacert " + tovrin_test::TestCa::shared().ca_file().string() +
        " --connect-to " + server.connect_to_all() + " --noproxy '*' -K " + config.string();
    const auto start = Clock_::now();
    const int rc = std::system(command.c_str());
    const double took = seconds_since(start);
    if (rc != 0) {
        std::fprintf(stderr, "curl failed (%d)\n", rc);
        std::exit(1);
    }
    return took;
}

// Returns the milliseconds from aborting one parent task until no client in the endpoint's pool
// has a transfer left. It registers other replies on the server, so main calls it after the timed
// rounds.
double abort_hundred(Runtime& rt, tovrin_test::HttpsServer& server) {
    server.on("/hold", tovrin_test::Reply::bytes(std::string(1 << 20, 'h')).stall(1000));
    server.otherwise([](const tovrin_test::RecordedRequest& r) {
        return r.path.starts_with("/hold/") ? tovrin_test::Reply::bytes(std::string(1 << 20, 'h')).stall(1000)
                                            : tovrin_test::Reply::with_status(404);
    });
    auto endpoint =
        build_cdn_endpoint(rt.executor(), "cdn.drakensang.com", 16, tovrin_test::current_services());
    std::shared_ptr<const CdnEndpoint> ep = *endpoint;
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    const tovrin_net::services::Services net_services = tovrin_test::current_services();
    const auto* with = &net_services; // outlives every fetch below
    // The parent's frame owns all hundred fetches. The abort below names just this task; the
    // children get no abort call of their own here.
    auto parent = spawn(rt.executor(), [=]() -> Task<void> {
        std::vector<ScopedTask<std::expected<std::string, NetError>>> children;
        for (int i = 0; i < 100; ++i) {
            children.emplace_back(
                spawn(co_await asio::this_coro::executor,
                      fetch_cdn_file(ep, "hold/" + std::to_string(i), Md5Digest{}, counter, 1, *with)));
        }
        // Keeps the parent alive while its children run. Without these joins it would finish, and
        // destroy the vector, right after spawning them.
        for (auto& c : children) {
            (void)co_await c.handle().join();
        }
    });
    // Waits until the server is busy with all hundred answers, so that the clock measures stopping
    // live transfers and not tasks that have yet to start.
    while (server.answers_in_progress() < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto active = [&] {
        std::size_t n = 0;
        for (const auto& c : ep->pool.clients) {
            n += c->active_transfers();
        }
        return n;
    };
    const auto start = Clock_::now();
    parent.abort();
    (void)block_on(rt.executor(), parent.join());
    // The joined parent says nothing about the clients' own counts, so the clock runs on until
    // those reach zero. Yielding, not sleeping, avoids rounding the result up to a sleep step.
    while (active() != 0) {
        std::this_thread::yield();
    }
    return seconds_since(start) * 1000;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    std::string content(kFileSize, '\0');
    // The fixed seed gives the same bytes in every run; each draw keeps its low eight bits.
    std::mt19937 random(42);
    for (char& c : content) {
        c = static_cast<char>(random());
    }
    // One digest serves for every file, because the server answers all paths with this same
    // content.
    const Md5Digest md5 = md5_digest(content);

    tovrin_test::HttpsServer server({.tls = true, .threads = 8});
    tovrin_test::ScopedTestNetwork net(server);
    // The handler holds content by reference. That works because content is declared before the
    // server and so is destroyed after it.
    server.otherwise(
        [&content](const tovrin_test::RecordedRequest&) { return tovrin_test::Reply::bytes(content); });
    const auto folder = std::filesystem::temp_directory_path() / ("tovrin-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    Runtime rt(4);
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(run_ours(rt, files, md5));
        server.clear_requests();
        theirs.push_back(run_curl(server, files, folder));
        server.clear_requests();
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    // Takes the middle of the sorted times: index 1 of 3 rounds, or the upper of the two middle
    // ones when the number of rounds is even.
    const double o = ours[ours.size() / 2];
    const double t = theirs[theirs.size() / 2];
    // With the default 2,000 files this is 125 MiB.
    const double mib = static_cast<double>(files * kFileSize) / (1 << 20);
    std::printf("%zu files of 64 KiB, %zu in flight, median of %d rounds\n", files, kInFlight, rounds);
    std::printf("fetch_cdn_file: %.3f s (%.1f MiB/s, %.0f files/s)\n", o, mib / o, files / o);
    std::printf("curl --parallel: %.3f s (%.1f MiB/s, %.0f files/s)\n", t, mib / t, files / t);
    std::printf("ratio (ours / curl): %.2f\n", o / t);
    std::printf("abort of 100 transfers in flight: %.1f ms\n", abort_hundred(rt, server));
    std::filesystem::remove_all(folder);
    return 0;
}
