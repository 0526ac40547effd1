// The generated game world the benchmarks share: about `files` files holding `mib` MiB in all.
#pragma once

#include "tests/support/game_world.hpp"

#include <cstddef>

namespace tovrin_bench {

// About 5% of the files are bundles holding as many bytes as all loose files together; the rest are loose
// files in directories of about 1,000; every game file is random, so nothing compresses.
[[nodiscard]] tovrin_test::WorldSpec bench_world_spec(std::size_t files, std::size_t mib);

} // namespace tovrin_bench
