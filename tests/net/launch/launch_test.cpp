#include "net/launch/launch.hpp"

#include "tests/support/faulty_fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using tovrin_net::launch::move_aside;
using tovrin_net::launch::moved_aside_name;
using tovrin_test::FaultyFs;
using tovrin_test::TempDir;
namespace stdfs = std::filesystem;

TEST(MoveAside, DeletesAFileAndAcceptsAMissingOne) {
    TempDir dir;
    tovrin_test::write_file(dir / "client.exe", "old");
    ASSERT_TRUE(move_aside(dir / "client.exe", tovrin_core::fs::real_fs()));
    EXPECT_FALSE(stdfs::exists(dir / "client.exe"));
    EXPECT_TRUE(move_aside(dir / "never-there", tovrin_core::fs::real_fs()));
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

TEST(MoveAside, FileInUseIsRenamedIntoTheFirstFreeSlot) {
    TempDir dir;
    // A non-empty folder cannot be deleted as a file: it stands in for a file a running game holds open.
    tovrin_test::write_file(dir / "client.exe/held", "x");
    ASSERT_TRUE(move_aside(dir / "client.exe", tovrin_core::fs::real_fs()));
    EXPECT_FALSE(stdfs::exists(dir / "client.exe"));
    EXPECT_TRUE(stdfs::exists(dir / "client.exe.0.tovrin-old/held"));
    EXPECT_EQ(moved_aside_name(dir / "a.dll", 15), dir / "a.dll.15.tovrin-old");

    // Slot 0 is itself held by an earlier game: slot 1 is taken.
    tovrin_test::write_file(dir / "client.exe/held", "y");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::Rename, "client.exe.0.tovrin-old", EBUSY);
    ASSERT_TRUE(move_aside(dir / "client.exe", fs));
    EXPECT_TRUE(stdfs::exists(dir / "client.exe.1.tovrin-old/held"));
}

TEST(MoveAside, AllSlotsHeldFailsWithTheLastRenameError) {
    TempDir dir;
    tovrin_test::write_file(dir / "client.exe", "old");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::RemoveFile, "client.exe", EBUSY);
    fs.fail(FaultyFs::Op::Rename, ".14.tovrin-old", EACCES);
    fs.fail(FaultyFs::Op::Rename, ".tovrin-old", EBUSY);
    auto result = move_aside(dir / "client.exe", fs);
    ASSERT_FALSE(result);
    EXPECT_EQ(fs.calls(FaultyFs::Op::Rename), 16);
    EXPECT_EQ(result.error().display(),
              (dir / "client.exe").string() + ": Device or resource busy (os error 16)");
    EXPECT_TRUE(stdfs::exists(dir / "client.exe"));
}
