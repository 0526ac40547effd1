/*
 * Gives a test its own folder on disk, and helpers to fill and read files. The constructor creates
 * the folder under a unique name; the destructor deletes the whole tree and drops errors, since a
 * destructor must not throw.
 */
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovrin_test {

TempDir::TempDir() {
    // Inside the build tree's own temporary area when ctest runs, else the system's.
    std::string pattern = (std::filesystem::temp_directory_path() / "tovrin-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the buffer must be writable and holds the
    // real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // ASSERT_TRUE returns from this function only, so the caller's code still runs after a
    // failure.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace tovrin_test
