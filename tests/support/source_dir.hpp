// The source tree the tests read their fixtures and committed files from: TOVRIN_SOURCE_DIR when it is set
// (ctest sets it), else the tree the tests were built from, so a test binary run by hand finds them too.
#pragma once

#include <filesystem>

namespace tovrin_test {

[[nodiscard]] std::filesystem::path source_dir();

} // namespace tovrin_test
