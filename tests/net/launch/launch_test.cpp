/*
 * Checks that move_aside, when the file can be neither deleted nor renamed to any of its slots,
 * returns the last rename's error and leaves the file in place.
 */
#include "net/launch/launch.hpp"

#include "tests/support/faulty_fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using tovrin_net::launch::move_aside;
using tovrin_test::FaultyFs;
using tovrin_test::TempDir;
namespace stdfs = std::filesystem;

// The file layer's move_aside (tested with it) reports its failure as the content code's error.
TEST(MoveAside, AllSlotsHeldFailsWithTheLastRenameErrorOnThePath) {
    TempDir dir;
    tovrin_test::write_file(dir / "client.exe", "old");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::RemoveFile, "client.exe", EBUSY);
    // This slot fails with another code, so the EBUSY expected below cannot be the error of this
    // slot.
    fs.fail(FaultyFs::Op::Rename, ".14.tovrin-old", EACCES);
    fs.fail(FaultyFs::Op::Rename, ".tovrin-old", EBUSY);
    auto result = move_aside(dir / "client.exe", fs);
    ASSERT_FALSE(result);
    EXPECT_EQ(fs.calls(FaultyFs::Op::Rename), 16);
    EXPECT_EQ(result.error().display(),
              (dir / "client.exe").string() + ": Device or resource busy (os error 16)");
    EXPECT_TRUE(stdfs::exists(dir / "client.exe"));
}
