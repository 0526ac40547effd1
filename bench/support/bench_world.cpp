/*
 * Shapes the shared world by splitting the file count into bundles and loose files, then solving
 * for the one file size that makes all the bytes add up.
 */
#include "bench/support/bench_world.hpp"

#include <algorithm>

namespace tovrin_bench {

tovrin_test::WorldSpec bench_world_spec(std::size_t files, std::size_t mib) {
    tovrin_test::WorldSpec spec;
    spec.seed = static_cast<std::uint32_t>(files);
    spec.required_bundles = std::max<std::size_t>(files / 200, 1);
    spec.optional_bundles = std::max<std::size_t>(files / 20, 2) - spec.required_bundles;
    const std::size_t bundles = spec.required_bundles + spec.optional_bundles;
    spec.loose_dirs = std::max<std::size_t>((files - bundles) / 1000, 1);
    spec.covered_per_dir = 5;
    spec.loose_per_dir = (files - bundles) / spec.loose_dirs;
    const std::size_t loose = spec.loose_dirs * spec.loose_per_dir;
    spec.files_per_bundle = std::max<std::size_t>(loose / bundles, 1);
    // With 2,000 files and 1,024 MiB: 100 bundles, 1,900 loose files, 19 files per bundle, hence
    // 1073741824 / 3800 = 282563 bytes each.
    spec.file_size = (mib << 20) / (loose + bundles * spec.files_per_bundle);
    spec.random_bytes = true;
    spec.zlib_level = 0;
    return spec;
}

} // namespace tovrin_bench
