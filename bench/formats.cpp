// Cache-format benchmarks: unpacking a 64 MiB ".nz2" client archive and a "__ZN" container, and MD5.
//
//   bench_formats                      Google Benchmark runs
//   bench_formats --compare            side by side with `xz --format=raw` on the same LZMA stream and with
//                                      `openssl speed -evp md5`, in one run; prints the ratios
//
// The archive holds real x86-64 machine code (the system's shared libraries, in name order), packed once
// with our writer at xz's preset 6 and kept in the working folder as "formats-bench-64MiB.nz2".
#include "net/store/formats.hpp"
#include "net/net_error.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fmts = tovrin_net::store;
using fmts::Bytes;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kArchiveSize = std::size_t{64} << 20;
constexpr std::uint32_t kDict = 8u << 20;
const char* const kArchiveFile = "formats-bench-64MiB.nz2";

Bytes read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const stdfs::path& p, fmts::ByteView b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Real machine code: the system's shared libraries in name order (ICU's data library, which holds no code,
// left out), topped up with call-dense synthetic bytes when there are not enough.
Bytes machine_code(std::size_t size) {
    std::vector<stdfs::path> libs;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator("/usr/lib/x86_64-linux-gnu", ec)) {
        const auto name = e.path().filename().string();
        if (e.is_regular_file() && name.find(".so") != std::string::npos &&
            name.find("icudata") == std::string::npos) {
            libs.push_back(e.path());
        }
    }
    std::sort(libs.begin(), libs.end());
    Bytes out;
    out.reserve(size);
    for (const auto& lib : libs) {
        if (out.size() >= size) {
            break;
        }
        const Bytes b = read_all(lib);
        out.insert(out.end(), b.begin(),
                   b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), size - out.size())));
    }
    std::mt19937 rng(7);
    while (out.size() < size) {
        out.push_back(rng() % 16 == 0 ? 0xE8 : static_cast<std::uint8_t>(rng() % 64));
    }
    return out;
}

struct Archive {
    Bytes plain;
    Bytes packed;
};

const Archive& archive() {
    static const Archive a = [] {
        Archive made;
        made.plain = machine_code(kArchiveSize);
        Bytes cached = read_all(kArchiveFile);
        if (!cached.empty()) {
            auto decoded = fmts::decode_nz2(cached);
            if (decoded && *decoded == made.plain) {
                made.packed = std::move(cached);
                return made;
            }
        }
        std::fprintf(stderr, "packing the 64 MiB archive (once)...\n");
        fmts::Nz2Options options;
        options.dict_size = kDict;
        made.packed = *fmts::encode_nz2(made.plain, options);
        write_all(kArchiveFile, made.packed);
        return made;
    }();
    return a;
}

void BM_DecodeNz2_64MiB(benchmark::State& state) {
    const auto& a = archive();
    for (auto _ : state) {
        auto out = fmts::decode_nz2(a.packed);
        benchmark::DoNotOptimize(out);
        if (!out || out->size() != a.plain.size()) {
            state.SkipWithError("decoding failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.plain.size()));
}
BENCHMARK(BM_DecodeNz2_64MiB)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_X86Decode_64MiB(benchmark::State& state) {
    Bytes buffer = archive().plain;
    for (auto _ : state) {
        fmts::x86_decode(buffer);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_X86Decode_64MiB)->Unit(benchmark::kMillisecond);

void BM_UnpackContainer_16MiB(benchmark::State& state) {
    const Bytes plain(archive().plain.begin(), archive().plain.begin() + (16 << 20));
    const Bytes packed = fmts::pack_container(plain, 6);
    for (auto _ : state) {
        auto out = fmts::unpack_container(packed);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_UnpackContainer_16MiB)->Unit(benchmark::kMillisecond);

void BM_Md5(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes data(archive().plain.begin(), archive().plain.begin() + static_cast<std::ptrdiff_t>(size));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tovrin_net::md5_digest(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Md5)->Arg(16 << 10)->Arg(1 << 20)->Arg(64 << 20);

// ------------------------------------------------------------------------------------------ compare

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F> double best_of(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) {
            out.append(buf, n);
        }
        ::pclose(p);
    }
    return out;
}

// openssl's single-core MD5 rate for 16 KiB blocks, in bytes per second.
double openssl_md5_rate() {
    const std::string out = run_output("openssl speed -evp md5 -seconds 3 -bytes 16384 2>/dev/null");
    const auto at = out.rfind("md5");
    if (at == std::string::npos) {
        return 0;
    }
    return std::strtod(out.c_str() + at + 3, nullptr) * 1000.0; // printed in 1000s of bytes per second
}

int compare() {
    const auto& a = archive();
    const char* raw = "formats-bench-64MiB.lzma";
    write_all(raw, fmts::ByteView(a.packed).subspan(fmts::kNz2HeaderLen));
    const std::uint8_t props = a.packed[4];
    const std::string xz = fmt::format("xz --format=raw --x86 --lzma1=lc={},lp={},pb={},dict={} -dc {}",
                                       props % 9, props / 9 % 5, props / 45, kDict, raw);
    // Same stream, same bytes out.
    if (run_output(xz) != std::string(a.plain.begin(), a.plain.end()) ||
        fmts::decode_nz2(a.packed) != a.plain) {
        std::fprintf(stderr, "xz and decode_nz2 disagree on the archive\n");
        return 1;
    }
    int status = 0;
    const int runs = 5;
    double xz_s = 0;
    double ours_s = 0;
    // Interleaved, so that a change in machine load hits both.
    for (int i = 0; i < runs; ++i) {
        const double x = best_of(1, [&] { (void)std::system((xz + " >/dev/null").c_str()); });
        const double o = best_of(1, [&] { benchmark::DoNotOptimize(fmts::decode_nz2(a.packed)); });
        xz_s = i == 0 ? x : std::min(xz_s, x);
        ours_s = i == 0 ? o : std::min(ours_s, o);
    }
    const double mib = static_cast<double>(a.plain.size()) / (1 << 20);
    std::printf(
        "nz2 64 MiB (packed %.1f MiB): decode_nz2 %.3f s (%.0f MiB/s), xz --format=raw %.3f s (%.0f MiB/s), "
        "ours/xz time %.3f\n",
        static_cast<double>(a.packed.size()) / (1 << 20), ours_s, mib / ours_s, xz_s, mib / xz_s,
        ours_s / xz_s);
    if (ours_s > xz_s * 1.10) {
        std::printf("  FAIL: more than 10%% slower than xz\n");
        status = 1;
    }

    const double openssl = openssl_md5_rate();
    // Hash rate of whole buffers of one size, hashed again and again for three seconds.
    auto md5_rate = [&](std::size_t size) {
        const Bytes buffer(a.plain.begin(), a.plain.begin() + static_cast<std::ptrdiff_t>(size));
        std::size_t hashed = 0;
        const auto start = std::chrono::steady_clock::now();
        while (seconds_since(start) < 3) {
            benchmark::DoNotOptimize(tovrin_net::md5_digest(buffer));
            hashed += size;
        }
        return static_cast<double>(hashed) / seconds_since(start);
    };
    // The cache's files are bundles and loose files of some KiB to many MiB: 1 MiB stands for them.
    const double file_rate = md5_rate(std::size_t{1} << 20);
    const double block_rate = md5_rate(std::size_t{16} << 10);
    std::printf(
        "md5: ours %.0f MB/s on 1 MiB files, %.0f MB/s on 16 KiB blocks; openssl speed -evp md5 (16 KiB) "
        "%.0f MB/s; ours/openssl %.3f (files), %.3f (blocks)\n",
        file_rate / 1e6, block_rate / 1e6, openssl / 1e6, openssl > 0 ? file_rate / openssl : 0.0,
        openssl > 0 ? block_rate / openssl : 0.0);
    if (openssl <= 0 || file_rate < openssl * 0.90) {
        std::printf("  FAIL: more than 10%% below openssl\n");
        status = 1;
    }
    std::remove(raw);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--compare") == 0) {
            return compare();
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
