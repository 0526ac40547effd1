// Sandbox folders: their places, and bringing one up to date from the environment's cache folder: links for
// versioned files, timed copies for plain files, the exclusions, and removal of replaced versions.
#include "net/sandbox/sandbox.hpp"

#include "core/log/log.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

using namespace tovrin_net;
using namespace tovrin_net::sandbox;
namespace tlog = tovrin_core::log;
namespace stdfs = std::filesystem;
using tovrin_test::FaultyFs;
using tovrin_test::read_file;
using tovrin_test::TempDir;
using tovrin_test::write_file;

namespace {

// Two different 32-digit suffixes, so that a file can be replaced by another version of the same
// name.
const std::string kHex = "0123456789abcdef0123456789abcdef";
const std::string kHex2 = "fedcba9876543210fedcba9876543210";

ino_t inode(const stdfs::path& p) {
    struct stat st {};
    // The expectation does not end the function. After a failed stat the inode is the zero from
    // the initializer, and the test is already marked as failed.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

stdfs::file_time_type an_hour_ago() {
    return stdfs::file_time_type::clock::now() - std::chrono::hours(1);
}

// The sandbox number becomes a folder name without padding below "sandbox", and the cache
// subfolders are built on env_dir just as they are for an environment's own folder.
TEST(SandboxFolders, NumberedFoldersWithoutOtherCaches) {
    const auto folders = sandbox_folders("/content/production", 16);
    EXPECT_EQ(folders.env_dir, stdfs::path("/content/production/sandbox/16"));
    EXPECT_TRUE(folders.other_caches.empty());
    EXPECT_EQ(store::dlcache_dir(folders.env_dir),
              stdfs::path("/content/production/sandbox/16/DSOClient/dlcache"));
    EXPECT_EQ(sandbox_folders("/c", 1).env_dir, stdfs::path("/c/sandbox/1"));
}

TEST(SandboxNames, VersionedAndExcludedNames) {
    // Only the end of the name decides: the digits may be in upper case, the part before the
    // suffix may contain another "._" or be empty, and an otherwise excluded name such as crashlog
    // counts as versioned once it has the suffix.
    for (const auto& name : {"a._" + kHex, "a._" + std::string("0123456789ABCDEF0123456789abcdef"),
                             "b._x._" + kHex, "._" + kHex, "crashlog._" + kHex}) {
        EXPECT_TRUE(is_versioned_name(name)) << name;
    }
    // Each name misses the pattern in one way: 31 digits, no dot, text after the digits, no
    // underscore, a second suffix that is not a digest, or no suffix.
    for (const auto& name : {"a._" + kHex.substr(1), "a_" + kHex, "a._" + kHex + ".bak", "a." + kHex,
                             "a._" + kHex + "._x", std::string("plain.txt")}) {
        EXPECT_FALSE(is_versioned_name(name)) << name;
    }
    // Three endings and three whole names are excluded. The next loop shows the limits:
    // crashlog.txt is not the whole name, "unc" lacks the dot, and in x.unc.bak the ending is not
    // last.
    for (const auto* name :
         {"x.unc", "crashlog", "callstacklog", "crashsysinfolog", "f.tovrin-part", "f.tovrin-old"}) {
        EXPECT_TRUE(is_excluded_file(name)) << name;
    }
    for (const auto* name : {"crashlog.txt", "unc", "x.unc.bak", "settings.xml"}) {
        EXPECT_FALSE(is_excluded_file(name)) << name;
    }
}

// Every test starts with a filled source folder and no destination folder. Both lie in one
// temporary folder, hence normally on one file system, which hard links require.
class SandboxSync : public ::testing::Test {
  protected:
    SandboxSync() {
        write_file(src / ("data_a.txt._" + kHex), "content a");
        write_file(src / "bundles" / ("bundles_b.nbd._" + kHex), "bundle b");
        write_file(src / ("x.unc._" + kHex), "versioned, so not excluded");
        write_file(src / "dlcache" / "dro_client64.exe", "client");
        write_file(src / "dlcache" / "app64.n3app.nz2", "archive");
        write_file(src / "settings.xml", "<settings/>");
        // These names must not reach the sandbox. The x.unc file with a digest suffix above is
        // their counterpart: the same ending, but versioned and therefore linked.
        for (const auto* name : {"crashlog", "callstacklog", "crashsysinfolog", "dump.unc", "f.tovrin-part",
                                 "dro_client64.exe.0.tovrin-old"}) {
            write_file(src / name, "leave me out");
        }
        // The folder is excluded by its name at the top level and again inside dlcache, so the
        // rule has to hold at each depth.
        write_file(src / "logfiles" / "game.log", "log");
        write_file(src / "dlcache" / "logfiles" / "game.log", "log");
        for (const auto* plain : {"settings.xml", "dlcache/dro_client64.exe", "dlcache/app64.n3app.nz2"}) {
            // With sources dated an hour back, a copy that merely kept its time of creation would
            // differ from the source, and a file written into the sandbox during a test is surely
            // newer than its source.
            stdfs::last_write_time(src / plain, an_hour_ago());
        }
    }

    // Tests that inject faults pass a FaultyFs; the others run on the real file system.
    std::expected<void, NetError> sync(tovrin_core::fs::FileSystem& fs = tovrin_core::fs::real_fs()) {
        return sync_sandbox(src, dst, fs);
    }

    // The order of these members matters: src and dst are built from dir, so dir must be
    // constructed first. All three are ready before the constructor's body writes the files.
    TempDir dir;
    stdfs::path src = dir.path() / "production" / "DSOClient";
    stdfs::path dst = dir.path() / "production" / "sandbox" / "3" / "DSOClient";
};

TEST_F(SandboxSync, AFirstSyncLinksVersionedFilesCopiesPlainOnesAndLeavesOutTheRest) {
    ASSERT_TRUE(sync());
    for (const auto& name : {"data_a.txt._" + kHex, "bundles/bundles_b.nbd._" + kHex, "x.unc._" + kHex}) {
        // Equal inodes prove a hard link: both names stand for one file, and no content was
        // copied.
        EXPECT_EQ(inode(dst / name), inode(src / name)) << name;
    }
    for (const auto* name : {"settings.xml", "dlcache/dro_client64.exe", "dlcache/app64.n3app.nz2"}) {
        EXPECT_EQ(read_file(dst / name), read_file(src / name));
        // A plain file must have an inode of its own. With a shared one, a write through the
        // sandbox would change the cache folder as well.
        EXPECT_NE(inode(dst / name), inode(src / name)) << name;
        EXPECT_EQ(stdfs::last_write_time(dst / name), stdfs::last_write_time(src / name)) << name;
    }
    for (const auto* name : {"crashlog", "callstacklog", "crashsysinfolog", "dump.unc", "f.tovrin-part",
                             "dro_client64.exe.0.tovrin-old", "logfiles", "dlcache/logfiles"}) {
        EXPECT_FALSE(stdfs::exists(dst / name)) << name;
    }
    ASSERT_TRUE(sync()); // a second sync changes nothing
    EXPECT_EQ(inode(dst / ("data_a.txt._" + kHex)), inode(src / ("data_a.txt._" + kHex)));
}

TEST_F(SandboxSync, AVersionedFileIsKeptWhenItsSizeMatchesAndLinkedAgainWhenNot) {
    write_file(dst / ("data_a.txt._" + kHex), "CONTENT A"); // same size, other bytes
    write_file(dst / "bundles" / ("bundles_b.nbd._" + kHex), "short");
    ASSERT_TRUE(sync());
    EXPECT_EQ(read_file(dst / ("data_a.txt._" + kHex)), "CONTENT A");
    EXPECT_EQ(inode(dst / "bundles" / ("bundles_b.nbd._" + kHex)),
              inode(src / "bundles" / ("bundles_b.nbd._" + kHex)));
}

TEST_F(SandboxSync, AReplacedVersionDisappearsFromTheSandboxOnTheNextSync) {
    ASSERT_TRUE(sync());
    // This removes only the source's name. The sandbox's hard link still holds the old content, so
    // the sync itself has to delete it.
    stdfs::remove(src / ("data_a.txt._" + kHex));
    write_file(src / ("data_a.txt._" + kHex2), "content a, version 2");
    // No new version takes the place of this one, and it lies in a subfolder: the clean-up must
    // work there too, and without a successor.
    stdfs::remove(src / "bundles" / ("bundles_b.nbd._" + kHex));
    write_file(dst / "mine.txt", "the sandbox's own plain file");
    ASSERT_TRUE(sync());
    EXPECT_FALSE(stdfs::exists(dst / ("data_a.txt._" + kHex)));
    EXPECT_EQ(inode(dst / ("data_a.txt._" + kHex2)), inode(src / ("data_a.txt._" + kHex2)));
    EXPECT_FALSE(stdfs::exists(dst / "bundles" / ("bundles_b.nbd._" + kHex)));
    EXPECT_TRUE(stdfs::exists(dst / "mine.txt")); // only versioned files are removed
}

TEST_F(SandboxSync, APlainFileIsCopiedOnlyWhenTheSourceIsNewer) {
    ASSERT_TRUE(sync());
    // The file now differs from the source in both size and content, but its time is later than
    // the source's. For plain files the time alone decides, so the change survives.
    write_file(dst / "settings.xml", "<settings changed-by-the-game/>");
    ASSERT_TRUE(sync());
    EXPECT_EQ(read_file(dst / "settings.xml"), "<settings changed-by-the-game/>");

    write_file(src / "settings.xml", "<settings newer/>");
    // Setting the time relative to the sandbox's file makes the source newer by a known margin,
    // whatever the clock's resolution. After the copy both times are equal, so a further sync
    // finds nothing newer.
    stdfs::last_write_time(src / "settings.xml",
                           stdfs::last_write_time(dst / "settings.xml") + std::chrono::seconds(5));
    ASSERT_TRUE(sync());
    EXPECT_EQ(read_file(dst / "settings.xml"), "<settings newer/>");
    EXPECT_EQ(stdfs::last_write_time(dst / "settings.xml"), stdfs::last_write_time(src / "settings.xml"));
}

// On Linux a program runs only with its permission to run: a sandbox's copy of the game client (or of a
// native stand-in) must start as the original does.
TEST_F(SandboxSync, ACopyKeepsTheSourcesPermissions) {
    const auto program = src / "dlcache" / "dro_client64.exe";
    // This is mode 0750, and settings.xml gets 0600 below. With two different modes, one fixed
    // mode for all copies cannot pass.
    const auto runnable = stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec;
    stdfs::permissions(program, runnable);
    stdfs::permissions(src / "settings.xml", stdfs::perms::owner_read | stdfs::perms::owner_write);
    ASSERT_TRUE(sync());
    EXPECT_EQ(stdfs::status(dst / "dlcache" / "dro_client64.exe").permissions(), runnable);
    EXPECT_EQ(stdfs::status(dst / "settings.xml").permissions(),
              stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(SandboxSync, ACopyTakesItsNameOnlyWithTheSourcesTime) {
    ASSERT_TRUE(sync());
    write_file(src / "settings.xml", "<settings newer/>");
    // Only settings.xml becomes newer than its copy, so it is the one file this sync has to copy
    // and the one that meets the fault.
    stdfs::last_write_time(src / "settings.xml",
                           stdfs::last_write_time(dst / "settings.xml") + std::chrono::seconds(5));
    // The time cannot be set: the sandbox keeps its old copy, which the next sync replaces. A new copy under
    // the name with the copying time would look newer than the source and never be replaced.
    FaultyFs fs;
    fs.fail(FaultyFs::Op::SetModified, "", EIO);
    auto failed = sync(fs);
    ASSERT_FALSE(failed);
    // The error names the file's final place in the sandbox, not a temporary name used while
    // copying.
    const NetError::Io expected{dst / "settings.xml", tovrin_core::error::IoError::from_errno(EIO)};
    EXPECT_EQ(failed.error(), NetError(expected));
    EXPECT_EQ(read_file(dst / "settings.xml"), "<settings/>");
    // The old copy must stay older than the source, for this difference is what makes the next
    // sync try again.
    EXPECT_LT(stdfs::last_write_time(dst / "settings.xml"), stdfs::last_write_time(src / "settings.xml"));

    ASSERT_TRUE(sync());
    EXPECT_EQ(read_file(dst / "settings.xml"), "<settings newer/>");
    EXPECT_EQ(stdfs::last_write_time(dst / "settings.xml"), stdfs::last_write_time(src / "settings.xml"));
}

TEST_F(SandboxSync, AnOutdatedFileThatCannotBeDeletedIsLoggedAndTheSyncGoesOn) {
    tovrin_test::ScopedCapture capture;
    ASSERT_TRUE(sync());
    stdfs::remove(src / ("data_a.txt._" + kHex));
    FaultyFs fs;
    // The fault hits the removal of the old link only. The sync still reports success, and the
    // file stays in place for a later sync to remove.
    fs.fail(FaultyFs::Op::RemoveFile, "data_a.txt._", EBUSY);
    ASSERT_TRUE(sync(fs));
    EXPECT_TRUE(stdfs::exists(dst / ("data_a.txt._" + kHex)));
    const auto events = capture.sink().with_message("outdated sandbox file not removed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, tlog::Level::Debug);
    EXPECT_EQ(events[0].target, "tovrin_net::sandbox");
    EXPECT_EQ(*events[0].field("name"), "data_a.txt._" + kHex);
    // Only the fixed part of the message is checked, since the system's wording of an error can
    // vary.
    EXPECT_NE(events[0].field("error")->find("os error"), std::string::npos);
}

TEST_F(SandboxSync, FailuresNameTheirPaths) {
    {
        // Each block has its own FaultyFs, so that a fault set for one case does not act in the
        // next.
        FaultyFs fs;
        fs.fail(FaultyFs::Op::CreateDirs, "sandbox", EIO);
        auto result = sync(fs);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().get_if<NetError::Io>()->path, dst);
    }
    {
        // When the source folder is missing, the error names the source and not the destination.
        auto result = sync_sandbox(dir.path() / "missing", dst, tovrin_core::fs::real_fs());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().get_if<NetError::Io>()->path, dir.path() / "missing");
    }
    {
        FaultyFs fs;
        fs.fail(FaultyFs::Op::Write, "settings.xml", ENOSPC);
        auto result = sync(fs);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().get_if<NetError::Io>()->path, dst / "settings.xml");
        // A failed write must not leave a partial file under the final name, where its recent time
        // could make it look up to date.
        EXPECT_FALSE(stdfs::exists(dst / "settings.xml"));
    }
    {
        // A versioned file that can be neither linked nor copied.
        FaultyFs fs;
        fs.fail(FaultyFs::Op::HardLink, "data_a", EXDEV);
        fs.fail(FaultyFs::Op::Write, "data_a", ENOSPC);
        auto result = sync(fs);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<NetError::Io>());
    }
}

TEST_F(SandboxSync, ALinkToAFolderIsNotFollowed) {
    // The link points back at its own parent folder, so a walk that followed it would go round in
    // a loop: loop/loop/loop and so on.
    stdfs::create_directory_symlink(src, src / "loop");
    auto result = sync();
    ASSERT_FALSE(result); // taken for a file, it cannot be copied
    EXPECT_FALSE(stdfs::exists(dst / "loop" / "settings.xml"));
}

} // namespace
