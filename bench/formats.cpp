// Cache-format benchmarks: unpacking a 64 MiB ".nz2" client archive and a "__ZN" container, and MD5.
//
//   bench_formats                      Google Benchmark runs
//   bench_formats --compare            overhead checks: our unpacking and MD5 side by side with the same
//                                      libraries' own tools (`xz --format=raw` on the same LZMA stream,
//                                      `openssl speed -evp md5`) in one run; prints each spread and the
//                                      ratios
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

// ---------------------------------------------------------------------------------- overhead checks
//
// Our unpacking and hashing call liblzma and OpenSSL; the libraries' own tools (xz, openssl speed) run the
// same code without ours around it. The checks measure what our side adds, and print every figure's spread
// (min, median, max over interleaved runs), so that a difference inside the noise is not read as one.

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F> double time_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return seconds_since(start);
}

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

Spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return Spread{v.front(), v[v.size() / 2], v.back()};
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

// openssl's single-core MD5 rate for 16 KiB blocks over one second, in bytes per second.
double openssl_md5_rate() {
    const std::string out = run_output("openssl speed -evp md5 -seconds 1 -bytes 16384 2>/dev/null");
    const auto at = out.rfind("md5");
    if (at == std::string::npos) {
        return 0;
    }
    return std::strtod(out.c_str() + at + 3, nullptr) * 1000.0; // printed in 1000s of bytes per second
}

// Our MD5 rate on whole buffers of one size, hashed again and again for one second.
double md5_rate(const Bytes& plain, std::size_t size) {
    const Bytes buffer(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size));
    std::size_t hashed = 0;
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < 1) {
        benchmark::DoNotOptimize(tovrin_net::md5_digest(buffer));
        hashed += size;
    }
    return static_cast<double>(hashed) / seconds_since(start);
}

int overhead_checks() {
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
    constexpr int kRuns = 7;
    std::vector<double> xz_s, ours_s;
    // Interleaved, so that a change in machine load hits both.
    for (int i = 0; i < kRuns; ++i) {
        xz_s.push_back(time_of([&] { (void)std::system((xz + " >/dev/null").c_str()); }));
        ours_s.push_back(time_of([&] { benchmark::DoNotOptimize(fmts::decode_nz2(a.packed)); }));
    }
    const Spread x = spread_of(xz_s);
    const Spread o = spread_of(ours_s);
    std::printf("nz2 unpack overhead, 64 MiB (packed %.1f MiB), %d runs each, seconds min / median / max:\n",
                static_cast<double>(a.packed.size()) / (1 << 20), kRuns);
    std::printf("  decode_nz2               %.3f / %.3f / %.3f\n", o.min, o.median, o.max);
    std::printf("  xz --format=raw (a process, liblzma) %.3f / %.3f / %.3f\n", x.min, x.median, x.max);
    std::printf("  ours / xz: %.3f (medians), %.3f (minima)\n", o.median / x.median, o.min / x.min);
    if (o.median > x.median * 1.10) {
        std::printf("  overhead above 10%%\n");
        status = 1;
    }

    // The cache's files are bundles and loose files of some KiB to many MiB: 1 MiB stands for them.
    std::vector<double> openssl, files, blocks;
    for (int i = 0; i < 5; ++i) {
        openssl.push_back(openssl_md5_rate() / 1e6);
        files.push_back(md5_rate(a.plain, std::size_t{1} << 20) / 1e6);
        blocks.push_back(md5_rate(a.plain, std::size_t{16} << 10) / 1e6);
    }
    const Spread ssl = spread_of(openssl);
    const Spread f = spread_of(files);
    const Spread b = spread_of(blocks);
    std::printf("md5 overhead, 5 one-second runs each, MB/s min / median / max:\n");
    std::printf("  ours, 1 MiB files        %.0f / %.0f / %.0f\n", f.min, f.median, f.max);
    std::printf("  ours, 16 KiB blocks      %.0f / %.0f / %.0f\n", b.min, b.median, b.max);
    std::printf("  openssl speed -evp md5 (16 KiB) %.0f / %.0f / %.0f\n", ssl.min, ssl.median, ssl.max);
    std::printf("  ours / openssl (medians): %.3f (files), %.3f (blocks)\n",
                ssl.median > 0 ? f.median / ssl.median : 0.0, ssl.median > 0 ? b.median / ssl.median : 0.0);
    if (ssl.median <= 0 || f.median < ssl.median * 0.90) {
        std::printf("  overhead above 10%%\n");
        status = 1;
    }
    std::remove(raw);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--compare") == 0) {
            return overhead_checks();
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
