// Replacing files in place: the atomic write (whole files only, writers of one target taking turns, the
// options, which file an error names) and freeing a path whose file is held.
#include "core/fs/replace.hpp"

#include "core/log/log.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watching_fs.hpp"

#include "tests/support/capture_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace tfs = tovrin_core::fs;
namespace tlog = tovrin_core::log;
namespace stdfs = std::filesystem;
using tovrin_core::error::FileError;
using tovrin_core::error::IoError;
using tovrin_test::FaultyFs;
using tovrin_test::read_file;
using tovrin_test::TempDir;
using tovrin_test::WatchingFs;
using tovrin_test::write_file;

namespace {

tfs::Bytes bytes_of(std::string_view s) {
    return tfs::Bytes(s.begin(), s.end());
}

std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

tfs::FileSystem& real() {
    return tfs::real_fs();
}

// --------------------------------------------------------------------------------------- write_atomic

TEST(WriteAtomic, CreatesAndReplacesLeavingNoTemporaryFile) {
    TempDir dir;
    const auto target = dir / "settings.toml";
    ASSERT_TRUE(tfs::write_atomic(real(), target, bytes_of("first")));
    EXPECT_EQ(read_file(target), "first");
    ASSERT_TRUE(tfs::write_atomic(real(), target, bytes_of("second, longer")));
    EXPECT_EQ(read_file(target), "second, longer");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.toml"});
    EXPECT_EQ(tfs::part_path(target), dir / "settings.toml.tovrin-part");
}

TEST(WriteAtomic, ErrorsNameTheTemporaryFileOrTheTarget) {
    TempDir dir;
    FaultyFs fs;
    // Nothing to write into: the error names the temporary file, and nothing is created.
    auto missing = tfs::write_atomic(fs, dir / "nope/file", bytes_of("x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              (dir / "nope/file.tovrin-part").string() + ": No such file or directory (os error 2)");
    EXPECT_TRUE(stdfs::is_empty(dir.path()));

    // A failed write keeps the old target; its temporary file is left for the next clean-up.
    write_file(dir / "f", "old");
    fs.fail(FaultyFs::Op::Write, ".tovrin-part", ENOSPC, 1);
    auto unwritten = tfs::write_atomic(fs, dir / "f", bytes_of("new"));
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error(), (FileError{dir / "f.tovrin-part", IoError::from_errno(ENOSPC)}));
    EXPECT_EQ(read_file(dir / "f"), "old");

    // A failed rename names the target and removes the temporary file.
    fs.fail(FaultyFs::Op::Rename, "", EBUSY, 1);
    auto unrenamed = tfs::write_atomic(fs, dir / "f", bytes_of("new"));
    ASSERT_FALSE(unrenamed);
    EXPECT_EQ(unrenamed.error(), (FileError{dir / "f", IoError::from_errno(EBUSY)}));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"f"});
    EXPECT_EQ(read_file(dir / "f"), "old");
}

TEST(WriteAtomic, ATemporaryFileLeftBehindIsLoggedUnderTheCallersTarget) {
    TempDir dir;
    write_file(dir / "f", "old");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::Rename, "", EBUSY);
    fs.fail(FaultyFs::Op::RemoveFile, "", EIO);
    tovrin_test::ScopedCapture capture;
    const std::pair<tfs::AtomicWrite, std::string_view> cases[] = {
        {tfs::AtomicWrite{}, "tovrin_core::fs"},
        {tfs::AtomicWrite{.log_target = "tovrin_net::store"}, "tovrin_net::store"},
    };
    for (const auto& [how, target] : cases) {
        auto r = tfs::write_atomic(fs, dir / "f", bytes_of("new"), how);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().path, dir / "f");
        const auto warnings = capture.sink().with_message("temp file left behind");
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings.back().level, tlog::Level::Warn);
        EXPECT_EQ(warnings.back().target, target);
        EXPECT_EQ(*warnings.back().field("path"), (dir / "f.tovrin-part").string());
        EXPECT_EQ(*warnings.back().field("error"), "Input/output error (os error 5)");
    }
    EXPECT_EQ(read_file(dir / "f.tovrin-part"), "new");
    EXPECT_EQ(read_file(dir / "f"), "old");
}

TEST(WriteAtomic, FlushAndTimeAreAppliedToTheNewFileBeforeItTakesTheName) {
    TempDir dir;
    WatchingFs watching;
    ASSERT_TRUE(tfs::write_atomic_flushed(watching, dir / "a", bytes_of("x")));
    EXPECT_TRUE(watching.last_sync);
    ASSERT_TRUE(tfs::write_atomic(watching, dir / "a", bytes_of("y")));
    EXPECT_FALSE(watching.last_sync);
    ASSERT_TRUE(tfs::write_atomic(watching, dir / "a", bytes_of("z"), {.flush = true}));
    EXPECT_TRUE(watching.last_sync);

    const tfs::FileTime time = std::chrono::system_clock::now() - std::chrono::hours(30);
    ASSERT_TRUE(tfs::write_atomic(real(), dir / "a", bytes_of("timed"), {.modified = time}));
    EXPECT_EQ(read_file(dir / "a"), "timed");
    EXPECT_EQ(real().metadata(dir / "a")->modified, time);

    // A time that cannot be set keeps the old file: the new bytes never show under the name untimed.
    FaultyFs fs;
    fs.fail(FaultyFs::Op::SetModified, "", EIO);
    auto untimed = tfs::write_atomic(fs, dir / "a", bytes_of("new"), {.modified = time});
    ASSERT_FALSE(untimed);
    EXPECT_EQ(untimed.error(), (FileError{dir / "a.tovrin-part", IoError::from_errno(EIO)}));
    EXPECT_EQ(read_file(dir / "a"), "timed");
    EXPECT_EQ(fs.calls(FaultyFs::Op::Rename), 0);
}

TEST(WriteAtomic, ReadersSeeTheOldOrTheNewFileNeverAMix) {
    TempDir dir;
    const auto target = dir / "bundle";
    const std::size_t size = 1 << 20;
    const tfs::Bytes a(size, 'a');
    const tfs::Bytes b(size + 4096, 'b');
    ASSERT_TRUE(tfs::write_atomic(real(), target, a));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto got = real().read(target);
                ASSERT_TRUE(got);
                const bool whole_a = got->size() == a.size() &&
                                     std::all_of(got->begin(), got->end(), [](auto c) { return c == 'a'; });
                const bool whole_b = got->size() == b.size() &&
                                     std::all_of(got->begin(), got->end(), [](auto c) { return c == 'b'; });
                mixed += !(whole_a || whole_b);
                ++reads;
            }
        });
    }
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(tfs::write_atomic(real(), target, i % 2 ? a : b));
    }
    while (reads < 30) {
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(mixed, 0);
}

TEST(WriteAtomic, TwoWritersOfOneTargetTakeTurns) {
    TempDir dir;
    WatchingFs fs;
    fs.write_delay = std::chrono::microseconds(300);
    const auto target = dir / "index.nbi";
    const tfs::Bytes one(50000, '1');
    const tfs::Bytes two(70000, '2');
    std::atomic<int> failures{0};
    auto writer = [&](const tfs::Bytes& bytes) {
        for (int i = 0; i < 40; ++i) {
            failures += !tfs::write_atomic(fs, target, bytes);
        }
    };
    std::thread t1(writer, std::cref(one));
    std::thread t2(writer, std::cref(two));
    // Writers of other targets are not held up by them.
    ASSERT_TRUE(tfs::write_atomic(fs, dir / "other", bytes_of("x")));
    t1.join();
    t2.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(fs.max_inside, 1);
    const auto final_bytes = real().read(target);
    ASSERT_TRUE(final_bytes);
    EXPECT_TRUE(*final_bytes == one || *final_bytes == two);
    EXPECT_FALSE(stdfs::exists(tfs::part_path(target)));
}

// ----------------------------------------------------------------------------------------- move_aside

TEST(MoveAside, DeletesAFileAndAcceptsAMissingOne) {
    TempDir dir;
    write_file(dir / "client.exe", "old");
    ASSERT_TRUE(tfs::move_aside(real(), dir / "client.exe"));
    EXPECT_FALSE(stdfs::exists(dir / "client.exe"));
    EXPECT_TRUE(tfs::move_aside(real(), dir / "never-there"));
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

TEST(MoveAside, FileInUseIsRenamedIntoTheFirstFreeSlot) {
    TempDir dir;
    // A non-empty folder cannot be deleted as a file: it stands in for a file a running game holds open.
    write_file(dir / "client.exe/held", "x");
    ASSERT_TRUE(tfs::move_aside(real(), dir / "client.exe"));
    EXPECT_FALSE(stdfs::exists(dir / "client.exe"));
    EXPECT_TRUE(stdfs::exists(dir / "client.exe.0.tovrin-old/held"));
    EXPECT_EQ(tfs::moved_aside_name(dir / "a.dll", 15), dir / "a.dll.15.tovrin-old");

    // Slot 0 is itself held by an earlier game: slot 1 is taken.
    write_file(dir / "client.exe/held", "y");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::Rename, "client.exe.0.tovrin-old", EBUSY);
    ASSERT_TRUE(tfs::move_aside(fs, dir / "client.exe"));
    EXPECT_TRUE(stdfs::exists(dir / "client.exe.1.tovrin-old/held"));
}

TEST(MoveAside, AllSlotsHeldFailsWithTheLastRenameError) {
    TempDir dir;
    write_file(dir / "client.exe", "old");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::RemoveFile, "client.exe", EBUSY);
    fs.fail(FaultyFs::Op::Rename, ".14.tovrin-old", EACCES);
    fs.fail(FaultyFs::Op::Rename, ".tovrin-old", EBUSY);
    auto result = tfs::move_aside(fs, dir / "client.exe");
    ASSERT_FALSE(result);
    EXPECT_EQ(fs.calls(FaultyFs::Op::Rename), 16);
    EXPECT_EQ(result.error(), IoError::from_errno(EBUSY));
    EXPECT_TRUE(stdfs::exists(dir / "client.exe"));
}

} // namespace
