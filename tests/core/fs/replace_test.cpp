// Replacing files in place: the atomic write (whole files only, writers of one target taking turns, the
// options, which file an error names), the same for a file written piece by piece (its temporary names,
// writers that never wait), and freeing a path whose file is held.
#include "core/fs/replace.hpp"

#include "core/log/log.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watching_fs.hpp"

#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>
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

// Returns a set, so that one comparison finds a leftover file as well as a missing one, whatever
// order the folder is listed in.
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

// Whether the test folder's file system has files without a name (tmpfs, ext4, xfs and btrfs have).
bool has_unnamed_files(const stdfs::path& dir) {
    return real().create_unnamed(dir).has_value();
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
    // The suffix goes after the whole file name and the folder stays the same. A rename can
    // replace a file in one step only within one file system, so the temporary file has to lie
    // beside its target.
    EXPECT_EQ(tfs::part_path(target), dir / "settings.toml.tovrin-part");
}

TEST(WriteAtomic, ErrorsNameTheTemporaryFileOrTheTarget) {
    TempDir dir;
    FaultyFs fs;
    // Nothing to write into: the error names the temporary file, and nothing is created.
    auto missing = tfs::write_atomic(fs, dir / "nope/file", bytes_of("x"));
    ASSERT_FALSE(missing);
    // The missing folder is not created on the way: the write of the temporary file is the first
    // step to fail, so its path is the one reported.
    EXPECT_EQ(missing.error().display(),
              (dir / "nope/file.tovrin-part").string() + ": No such file or directory (os error 2)");
    EXPECT_TRUE(stdfs::is_empty(dir.path()));

    // A failed write keeps the old target; its temporary file is left for the next clean-up.
    write_file(dir / "f", "old");
    fs.fail(FaultyFs::Op::Write, ".tovrin-part", ENOSPC, 1);
    auto unwritten = tfs::write_atomic(fs, dir / "f", bytes_of("new"));
    ASSERT_FALSE(unwritten);
    // Compares the path and the cause together: the right error number with the wrong file would
    // still fail.
    EXPECT_EQ(unwritten.error(), (FileError{dir / "f.tovrin-part", IoError::from_errno(ENOSPC)}));
    EXPECT_EQ(read_file(dir / "f"), "old");

    // A failed rename names the target and removes the temporary file.
    fs.fail(FaultyFs::Op::Rename, "", EBUSY, 1);
    // The write fault above was good for one failure and is used up, so this time the temporary
    // file is written and the rename is what fails.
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
    // Given without a count, both faults last for the two rounds of the loop. The rename fails
    // first, then the removal of the temporary file that follows it, and that second failure is
    // what gets logged.
    fs.fail(FaultyFs::Op::Rename, "", EBUSY);
    fs.fail(FaultyFs::Op::RemoveFile, "", EIO);
    tovrin_test::ScopedCapture capture;
    // Without a log target of its own, a write logs under "tovrin_core::fs"; the second case gives
    // one.
    const std::pair<tfs::AtomicWrite, std::string_view> cases[] = {
        {tfs::AtomicWrite{}, "tovrin_core::fs"},
        {tfs::AtomicWrite{.log_target = "tovrin_net::store"}, "tovrin_net::store"},
    };
    for (const auto& [how, target] : cases) {
        auto r = tfs::write_atomic(fs, dir / "f", bytes_of("new"), how);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().path, dir / "f");
        // The sink keeps the warnings of both rounds, so the last one belongs to the write just
        // made.
        const auto warnings = capture.sink().with_message("temp file left behind");
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings.back().level, tlog::Level::Warn);
        EXPECT_EQ(warnings.back().target, target);
        EXPECT_EQ(*warnings.back().field("path"), (dir / "f.tovrin-part").string());
        // The log tells why the removal failed (EIO), while the result returned to the caller
        // tells why the rename failed (EBUSY) and names the target.
        EXPECT_EQ(*warnings.back().field("error"), "Input/output error (os error 5)");
    }
    // The leftover holds the complete new bytes: the write itself had gone through before the
    // rename was tried.
    EXPECT_EQ(read_file(dir / "f.tovrin-part"), "new");
    EXPECT_EQ(read_file(dir / "f"), "old");
}

TEST(WriteAtomic, FlushAndTimeAreAppliedToTheNewFileBeforeItTakesTheName) {
    TempDir dir;
    WatchingFs watching;
    // last_sync tells whether the latest write asked for a flush. The three writes expect true,
    // false, true, so a flag that got stuck at either value would be noticed.
    ASSERT_TRUE(tfs::write_atomic_flushed(watching, dir / "a", bytes_of("x")));
    EXPECT_TRUE(watching.last_sync);
    ASSERT_TRUE(tfs::write_atomic(watching, dir / "a", bytes_of("y")));
    EXPECT_FALSE(watching.last_sync);
    ASSERT_TRUE(tfs::write_atomic(watching, dir / "a", bytes_of("z"), {.flush = true}));
    EXPECT_TRUE(watching.last_sync);

    // Thirty hours back, far from the time that writing the file would give it by itself.
    const tfs::FileTime time = std::chrono::system_clock::now() - std::chrono::hours(30);
    ASSERT_TRUE(tfs::write_atomic(real(), dir / "a", bytes_of("timed"), {.modified = time}));
    EXPECT_EQ(read_file(dir / "a"), "timed");
    // The time is set on the temporary file and survives the rename, which changes the name and
    // leaves the modification time alone.
    EXPECT_EQ(real().metadata(dir / "a")->modified, time);

    // A time that cannot be set keeps the old file: the new bytes never show under the name untimed.
    FaultyFs fs;
    fs.fail(FaultyFs::Op::SetModified, "", EIO);
    auto untimed = tfs::write_atomic(fs, dir / "a", bytes_of("new"), {.modified = time});
    ASSERT_FALSE(untimed);
    EXPECT_EQ(untimed.error(), (FileError{dir / "a.tovrin-part", IoError::from_errno(EIO)}));
    EXPECT_EQ(read_file(dir / "a"), "timed");
    // The failure stops the write before the rename is even tried, which is why the old bytes and
    // the old time stay under the name.
    EXPECT_EQ(fs.calls(FaultyFs::Op::Rename), 0);
}

TEST(WriteAtomic, ReadersSeeTheOldOrTheNewFileNeverAMix) {
    TempDir dir;
    const auto target = dir / "bundle";
    const std::size_t size = 1 << 20;
    const tfs::Bytes a(size, 'a');
    // The two contents differ in every byte and in length, 1048576 against 1052672, so a cut file
    // or a mix of both matches neither check below.
    const tfs::Bytes b(size + 4096, 'b');
    // The target must exist before the readers start, because a read that finds no file fails
    // their assertion.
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
                // Adds 1 for a read that is neither of the two whole files.
                mixed += !(whole_a || whole_b);
                ++reads;
            }
        });
    }
    for (int i = 0; i < 60; ++i) {
        // Starts with b over the a already there, so each of the 60 writes changes the content.
        ASSERT_TRUE(tfs::write_atomic(real(), target, i % 2 ? a : b));
    }
    // The writes may be over before the readers have got going; waiting for 30 reads in total
    // keeps the test from passing without having looked.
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
    // Makes every write last longer, so that two writers that did not take turns would be likely
    // to meet inside one.
    fs.write_delay = std::chrono::microseconds(300);
    const auto target = dir / "index.nbi";
    const tfs::Bytes one(50000, '1');
    const tfs::Bytes two(70000, '2');
    std::atomic<int> failures{0};
    auto writer = [&](const stdfs::path& name, const tfs::Bytes& bytes) {
        for (int i = 0; i < 40; ++i) {
            // Failures are counted here and checked after the joins, on the test's own thread.
            failures += !tfs::write_atomic(fs, name, bytes);
        }
    };
    // A thread copies its arguments unless they are wrapped; the path and the bytes are declared
    // before the threads and stay alive until both are joined.
    std::thread t1(writer, std::cref(target), std::cref(one));
    // The other writer names the target another way.
    std::thread t2(writer, dir / "." / "index.nbi", std::cref(two));
    // Writers of other targets are not held up by them.
    ASSERT_TRUE(tfs::write_atomic(fs, dir / "other", bytes_of("x")));
    t1.join();
    t2.join();
    EXPECT_EQ(failures, 0);
    // Both writers go through one temporary file, whichever way they spell the target, so
    // overlapping writes would mix their bytes.
    EXPECT_EQ(fs.max_inside, 1);
    const auto final_bytes = real().read(target);
    ASSERT_TRUE(final_bytes);
    // Which writer comes last is left open; what counts is that the file is one of the two
    // contents in full.
    EXPECT_TRUE(*final_bytes == one || *final_bytes == two);
    EXPECT_FALSE(stdfs::exists(tfs::part_path(target)));
}

// --------------------------------------------------------------------------------------- AtomicWriter

// Opens a writer, appends the pieces and commits.
tfs::FileResult<> stream_into(tfs::FileSystem& fs, const stdfs::path& target,
                              const std::vector<std::string>& pieces) {
    auto writer = tfs::AtomicWriter::open(fs, target);
    if (!writer) {
        return std::unexpected(writer.error());
    }
    for (const auto& piece : pieces) {
        if (auto appended = writer->append(bytes_of(piece)); !appended) {
            // Returning here destroys the uncommitted writer, which throws its temporary file away
            // and leaves the target as it was.
            return appended;
        }
    }
    return writer->commit();
}

TEST(AtomicWriter, CommittedPiecesReplaceTheTargetAndNoTemporaryFileStays) {
    struct Case {
        const char* what;
        std::optional<std::string> before;
        std::vector<std::string> pieces;
    };
    // The cases differ in whether a target exists beforehand and in how the content is cut up.
    // With no piece at all, the commit still replaces the old content, by an empty file.
    const Case cases[] = {
        {"new file", std::nullopt, {"manifest ", "of ", "three"}},
        {"replaces a longer file", "a much longer old content", {"short"}},
        {"empty pieces", "old", {"", "x", "", "y"}},
        {"no piece at all", "old", {}},
        {"one big piece", std::nullopt, {std::string(3 << 20, 'z')}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto target = dir / "bundle.nbd";
        if (c.before) {
            write_file(target, *c.before);
        }
        ASSERT_TRUE(stream_into(real(), target, c.pieces)) << c.what;
        // The expected content is the pieces joined in order, with nothing added between them.
        std::string whole;
        for (const auto& piece : c.pieces) {
            whole += piece;
        }
        EXPECT_EQ(read_file(target), whole) << c.what;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"bundle.nbd"}) << c.what;
    }
}

TEST(AtomicWriter, UntilItsCommitReadersSeeTheOldFileAndADropThrowsThePiecesAway) {
    TempDir dir;
    const auto target = dir / "f";
    write_file(target, "old");
    FaultyFs named; // has no files without a name: the writer names its temporary file
    {
        auto writer = tfs::AtomicWriter::open(named, target);
        ASSERT_TRUE(writer);
        EXPECT_EQ(writer->temporary(), tfs::part_path(target));
        ASSERT_TRUE(writer->append(bytes_of("new bytes")));
        EXPECT_EQ(read_file(writer->temporary()), "new bytes");
        EXPECT_EQ(read_file(target), "old");

        // Moved, the temporary file is the new owner's alone; assigned over, a writer drops its own.
        tfs::AtomicWriter moved = std::move(*writer);
        auto other = tfs::AtomicWriter::open(named, dir / "g");
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->append(bytes_of("never")));
        *other = std::move(moved);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f", "f.tovrin-part"}));
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"f"});
    EXPECT_EQ(read_file(target), "old");
    // The drop let the target go: the next writer takes the shared temporary name again.
    auto next = tfs::AtomicWriter::open(named, target);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->temporary(), tfs::part_path(target));
}

TEST(AtomicWriter, AFileWithoutANameIsNeverSeenInTheFolderBeforeItsCommit) {
    struct Case {
        const char* what;
        std::optional<std::string> before;
        bool leftover; // a temporary file of an earlier run under the shared name
        bool commit;
    };
    const Case cases[] = {
        {"new target", std::nullopt, false, true},
        {"replaced target", "old", false, true},
        {"replaced target beside a leftover", "old", true, true},
        {"new target, dropped", std::nullopt, false, false},
        {"replaced target, dropped", "old", false, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (!has_unnamed_files(dir.path())) {
            GTEST_SKIP() << "the test folder's file system has no files without a name";
        }
        const auto target = dir / "f";
        std::set<std::string> before;
        if (c.before) {
            write_file(target, *c.before);
            before.insert("f");
        }
        if (c.leftover) {
            write_file(tfs::part_path(target), "half of an earlier run");
            before.insert("f.tovrin-part");
        }
        {
            auto writer = tfs::AtomicWriter::open(real(), target);
            ASSERT_TRUE(writer) << c.what;
            ASSERT_TRUE(writer->append(bytes_of("new ")));
            ASSERT_TRUE(writer->append(bytes_of("bytes")));
            EXPECT_EQ(names_in(dir.path()), before) << c.what;
            if (c.commit) {
                ASSERT_TRUE(writer->commit()) << c.what;
                EXPECT_FALSE(writer->commit()) << c.what << ": a second commit";
            }
        }
        if (c.commit) {
            EXPECT_EQ(read_file(target), "new bytes") << c.what;
            EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"f"}) << c.what;
        } else {
            EXPECT_EQ(names_in(dir.path()), before) << c.what;
            if (c.before) {
                EXPECT_EQ(read_file(target), *c.before) << c.what;
            }
        }
    }
}

TEST(AtomicWriter, WhereNoFileWithoutANameCanBeMadeItWritesANamedOne) {
    TempDir dir;
    if (!has_unnamed_files(dir.path())) {
        GTEST_SKIP() << "the test folder's file system has no files without a name";
    }
    const auto target = dir / "f";
    FaultyFs fs;
    fs.unnamed = true;
    fs.fail(FaultyFs::Op::Write, "", EOPNOTSUPP, 1); // the first creation: the file without a name
    auto writer = tfs::AtomicWriter::open(fs, target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append(bytes_of("named")));
    EXPECT_EQ(read_file(tfs::part_path(target)), "named");
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(read_file(target), "named");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"f"});
}

TEST(AtomicWriter, ErrorsNameTheTemporaryFileOrTheTargetAndLeaveTheFolderAsItWas) {
    struct Case {
        const char* what;
        bool unnamed; // a file without a name, or a named temporary file
        bool target_exists;
        FaultyFs::Op op;
        const char* needle;
        bool after_open;
        int error_number;
        bool names_target; // or the temporary name
    };
    const Case cases[] = {
        {"creating the temporary file", false, true, FaultyFs::Op::Write, ".tovrin-part", false, ENOSPC,
         false},
        {"appending", false, true, FaultyFs::Op::Write, ".tovrin-part", true, ENOSPC, false},
        {"closing", false, true, FaultyFs::Op::Close, "", true, EIO, false},
        {"renaming", false, true, FaultyFs::Op::Rename, "", true, EBUSY, true},
        {"unnamed: appending", true, true, FaultyFs::Op::Write, "", true, ENOSPC, false},
        {"unnamed: taking the target's name", true, false, FaultyFs::Op::HardLink, "target.dat", true, ENOSPC,
         true},
        {"unnamed: closing once named as the target", true, false, FaultyFs::Op::Close, "", true, EIO, true},
        {"unnamed: taking the temporary name", true, true, FaultyFs::Op::HardLink, ".tovrin-part", true, EIO,
         false},
        {"unnamed: closing once named as the temporary file", true, true, FaultyFs::Op::Close, "", true, EIO,
         false},
        {"unnamed: renaming over the target", true, true, FaultyFs::Op::Rename, "", true, EBUSY, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.unnamed && !has_unnamed_files(dir.path())) {
            GTEST_SKIP() << "the test folder's file system has no files without a name";
        }
        const auto target = dir / "target.dat";
        std::set<std::string> before;
        if (c.target_exists) {
            write_file(target, "old");
            before.insert("target.dat");
        }
        FaultyFs fs;
        fs.unnamed = c.unnamed;
        if (!c.after_open) {
            fs.fail(c.op, c.needle, c.error_number);
        }
        std::optional<FileError> error;
        if (auto writer = tfs::AtomicWriter::open(fs, target); !writer) {
            error = writer.error();
        } else {
            ASSERT_EQ(writer->temporary(), tfs::part_path(target)) << c.what;
            fs.fail(c.op, c.needle, c.error_number);
            auto done = writer->append(bytes_of("new"));
            if (done) {
                done = writer->commit();
            }
            if (!done) {
                error = done.error();
            }
        }
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(*error, (FileError{c.names_target ? target : tfs::part_path(target),
                                     IoError::from_errno(c.error_number)}))
            << c.what;
        EXPECT_EQ(names_in(dir.path()), before) << c.what;
        if (c.target_exists) {
            EXPECT_EQ(read_file(target), "old") << c.what;
        }
        // Whatever failed, the target's claim was let go: the next writer takes the shared name.
        fs.clear_faults();
        auto next = tfs::AtomicWriter::open(fs, target);
        ASSERT_TRUE(next) << c.what;
        EXPECT_EQ(next->temporary(), tfs::part_path(target)) << c.what;
    }
}

TEST(AtomicWriter, ATemporaryFileItCannotRemoveIsLoggedOnceUnderTheCallersTarget) {
    TempDir dir;
    const auto target = dir / "f";
    write_file(target, "old");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::RemoveFile, "", EIO);
    tovrin_test::ScopedCapture capture;
    {
        // Never committed, so its drop at the end of the block tries to remove the temporary file,
        // fails, and logs the first warning.
        auto dropped = tfs::AtomicWriter::open(fs, target, "tovrin_net::sync");
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->append(bytes_of("dropped")));
    }
    {
        // The leftover of the first writer does not stand in the way: the same temporary name is
        // opened again and its old bytes are cut off.
        auto unrenamed = tfs::AtomicWriter::open(fs, target, "tovrin_net::sync");
        ASSERT_TRUE(unrenamed);
        ASSERT_TRUE(unrenamed->append(bytes_of("unrenamed")));
        // Set after the append, so the commit gets as far as the rename. That fails, then the
        // removal fails too, which gives the second warning.
        fs.fail(FaultyFs::Op::Rename, "", EBUSY);
        auto committed = unrenamed->commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().path, target);
        EXPECT_FALSE(unrenamed->commit()) << "a failed commit is not tried again";
    }
    const auto warnings = capture.sink().with_message("temp file left behind");
    ASSERT_EQ(warnings.size(), 2u) << "one for the drop, one for the rename; none again at the second drop";
    for (const auto& w : warnings) {
        EXPECT_EQ(w.level, tlog::Level::Warn);
        EXPECT_EQ(w.target, "tovrin_net::sync");
        EXPECT_EQ(*w.field("path"), (dir / "f.tovrin-part").string());
        EXPECT_EQ(*w.field("error"), "Input/output error (os error 5)");
    }
    // Only the second writer's bytes are there, with no "dropped" in front of them.
    EXPECT_EQ(read_file(dir / "f.tovrin-part"), "unrenamed");
    EXPECT_EQ(read_file(target), "old");
}

// Two writers of one target on `fs`, the second opened while the first streams.
void two_writers_of_one_target(tfs::FileSystem& fs) {
    TempDir dir;
    const auto target = dir / "big.dat";
    std::optional<tfs::FileResult<tfs::AtomicWriter>> first = tfs::AtomicWriter::open(fs, target);
    ASSERT_TRUE(*first);
    // The second opens on another thread: if it waited for the first, the test would say so instead of
    // hanging.
    std::optional<tfs::FileResult<tfs::AtomicWriter>> second;
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        second = tfs::AtomicWriter::open(fs, target);
        opened = true;
    });
    const bool without_waiting =
        tovrin_test::eventually([&] { return opened.load(); }, std::chrono::minutes(1));
    if (!without_waiting) {
        first.reset();
    }
    opener.join();
    ASSERT_TRUE(without_waiting) << "the second writer waited for the first";
    ASSERT_TRUE(*second);
    auto& a = first->value();
    auto& b = second->value();
    EXPECT_EQ(a.temporary(), tfs::part_path(target));
    EXPECT_NE(b.temporary(), a.temporary());
    EXPECT_EQ(b.temporary().parent_path(), dir.path());
    EXPECT_TRUE(b.temporary().native().ends_with(".tovrin-part")) << "the clean-up must find it";

    const std::string one(100000, '1');
    const std::string two(150000, '2');
    for (std::size_t at = 0; at < two.size(); at += 10000) {
        if (at < one.size()) {
            ASSERT_TRUE(a.append(bytes_of(std::string_view(one).substr(at, 10000))));
        }
        ASSERT_TRUE(b.append(bytes_of(std::string_view(two).substr(at, 10000))));
    }
    ASSERT_TRUE(b.commit());
    EXPECT_EQ(read_file(target), two);
    ASSERT_TRUE(a.commit());
    EXPECT_EQ(read_file(target), one);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"big.dat"});

    // A third writer while the second, already committed, still exists: the shared name is free again.
    auto third = tfs::AtomicWriter::open(fs, target);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->temporary(), tfs::part_path(target));
}

TEST(AtomicWriter, TwoWritersOfOneTargetStreamAtOnceAndEitherWholeFileWins) {
    // Named temporary files (the double has no files without a name), and files without a name.
    FaultyFs named;
    for (tfs::FileSystem* fs : {static_cast<tfs::FileSystem*>(&named), &real()}) {
        two_writers_of_one_target(*fs);
    }
}

TEST(AtomicWriter, AWholeFileWriteOfItsTargetWaitsForItsEnd) {
    TempDir dir;
    const auto target = dir / "index.nbi";
    // The streamed write can end in two ways, by a commit or by a drop, and each must let the
    // waiting write go on.
    for (const bool commit : {true, false}) {
        write_file(target, "old");
        auto opened = tfs::AtomicWriter::open(real(), target);
        ASSERT_TRUE(opened);
        // Held in an optional so that the drop can be made at a chosen moment with reset().
        std::optional<tfs::AtomicWriter> writer(std::move(*opened));
        ASSERT_TRUE(writer->append(bytes_of("streamed")));
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        tfs::FileResult<> whole;
        std::thread other([&] {
            started = true;
            whole = tfs::write_atomic(real(), target, bytes_of("whole"));
            done = true;
        });
        ASSERT_TRUE(tovrin_test::eventually([&] { return started.load(); }));
        // Only widens the window in which a write that did not wait would meet the streamed one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The streamed writer holds the claim on the target, and write_atomic waits for it, unlike
        // a second AtomicWriter, which goes on under another name.
        EXPECT_FALSE(done) << "the whole write went ahead while the streamed one held the target";
        ASSERT_TRUE(writer->append(bytes_of(" to the end")));
        if (commit) {
            // The writer object lives on after this, so the commit alone must release the target,
            // not the destructor.
            ASSERT_TRUE(writer->commit());
        } else {
            writer.reset();
        }
        const bool finished = tovrin_test::eventually([&] { return done.load(); }, std::chrono::minutes(1));
        // The result of the other thread is a plain variable, so it may be read only after the
        // join.
        other.join();
        ASSERT_TRUE(finished);
        ASSERT_TRUE(whole);
        // The waiting write comes second in both rounds, so its bytes replace either "streamed to
        // the end" or "old".
        EXPECT_EQ(read_file(target), "whole");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"index.nbi"}) << commit;
    }
}

// ----------------------------------------------------------------------------------------- move_aside

TEST(MoveAside, DeletesAFileAndAcceptsAMissingOne) {
    TempDir dir;
    write_file(dir / "client.exe", "old");
    ASSERT_TRUE(tfs::move_aside(real(), dir / "client.exe"));
    EXPECT_FALSE(stdfs::exists(dir / "client.exe"));
    // A missing file is a success, because the path is already free, which is all the caller
    // needs.
    EXPECT_TRUE(tfs::move_aside(real(), dir / "never-there"));
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

TEST(MoveAside, FileInUseIsRenamedIntoTheFirstFreeSlot) {
    TempDir dir;
    // A non-empty folder cannot be deleted as a file: it stands in for a file a running game holds open.
    write_file(dir / "client.exe/held", "x");
    // Deleting is tried first; as that fails, the path is freed by a rename to slot 0 and what it
    // held is kept.
    ASSERT_TRUE(tfs::move_aside(real(), dir / "client.exe"));
    EXPECT_FALSE(stdfs::exists(dir / "client.exe"));
    EXPECT_TRUE(stdfs::exists(dir / "client.exe.0.tovrin-old/held"));
    // The slot number goes between the full file name and the suffix. Slots run from 0 to 15, so
    // this is the last one.
    EXPECT_EQ(tfs::moved_aside_name(dir / "a.dll", 15), dir / "a.dll.15.tovrin-old");

    // Slot 0 is itself held by an earlier game: slot 1 is taken.
    write_file(dir / "client.exe/held", "y");
    FaultyFs fs;
    // Renaming to slot 0 fails for as long as the fault is set, so move_aside has to go on to the
    // next number instead of giving up.
    fs.fail(FaultyFs::Op::Rename, "client.exe.0.tovrin-old", EBUSY);
    ASSERT_TRUE(tfs::move_aside(fs, dir / "client.exe"));
    EXPECT_TRUE(stdfs::exists(dir / "client.exe.1.tovrin-old/held"));
}

TEST(MoveAside, AllSlotsHeldFailsWithTheLastRenameError) {
    TempDir dir;
    write_file(dir / "client.exe", "old");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::RemoveFile, "client.exe", EBUSY);
    // Slot 14 alone is set to fail with EACCES, though the wider pattern below matches its name
    // too. The EBUSY expected in the end is that of slot 15, the last one tried.
    fs.fail(FaultyFs::Op::Rename, ".14.tovrin-old", EACCES);
    fs.fail(FaultyFs::Op::Rename, ".tovrin-old", EBUSY);
    auto result = tfs::move_aside(fs, dir / "client.exe");
    ASSERT_FALSE(result);
    // One rename for each slot from 0 to 15, with no second round.
    EXPECT_EQ(fs.calls(FaultyFs::Op::Rename), 16);
    EXPECT_EQ(result.error(), IoError::from_errno(EBUSY));
    // When no slot can be had, the file stays where it was, under its own name.
    EXPECT_TRUE(stdfs::exists(dir / "client.exe"));
}

} // namespace
