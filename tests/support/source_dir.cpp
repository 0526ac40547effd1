/*
 * Finds the source tree at run time, with a compiled-in path as the fallback.
 */
#include "tests/support/source_dir.hpp"

#include <cstdlib>

namespace tovrin_test {

std::filesystem::path source_dir() {
    // An empty value counts as unset.
    if (const char* set = std::getenv("TOVRIN_SOURCE_DIR"); set != nullptr && *set != '\0') {
        return set;
    }
    return TOVRIN_TEST_SOURCE_DIR;
}

} // namespace tovrin_test
