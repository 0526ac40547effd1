/*
 * Tests the file-system interface on real files, each test in a temporary folder of its own. The
 * first tests drive the real implementation: whole files, streams, times, and the exact error
 * texts that a caller gets. The last ones drive two doubles, one that fails chosen operations and
 * one that follows writes from start to end. A double that misbehaved would spoil whatever other
 * tests conclude from it.
 */
#include "core/fs/fs.hpp"

#include "tests/support/faulty_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watching_fs.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace tovrin_core::fs;
using tovrin_test::FaultyFs;
using tovrin_test::read_file;
using tovrin_test::TempDir;
using tovrin_test::WatchingFs;
using tovrin_test::write_file;

namespace {
// Copies the text without a terminator, so "hello" gives five bytes, the length that the metadata
// must report.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
} // namespace

TEST(Fs, WriteReadLinkRenameAndList) {
    TempDir dir;
    auto& fs = real_fs();
    ASSERT_TRUE(fs.create_dirs(dir / "a/b/c"));
    ASSERT_TRUE(fs.create_dirs(dir / "a/b/c")); // an existing folder is fine
    ASSERT_TRUE(fs.write(dir / "a/f", bytes("hello"), true));
    EXPECT_EQ(fs.read(dir / "a/f").value(), bytes("hello"));

    // The link adds a second name to the same file: no bytes are copied, and the link count rises
    // from 1 to 2.
    ASSERT_TRUE(fs.hard_link(dir / "a/f", dir / "a/g"));
    auto mf = fs.metadata(dir / "a/f").value();
    auto mg = fs.metadata(dir / "a/g").value();
    EXPECT_TRUE(mf.same_file(mg));
    EXPECT_EQ(mf.links, 2u);
    EXPECT_EQ(mf.len, 5u);
    EXPECT_TRUE(mf.is_file());

    // A link onto an existing name fails; a rename replaces it.
    auto again = fs.hard_link(dir / "a/f", dir / "a/g");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "File exists (os error 17)");
    // The rename takes the name g away from the file it shared with f, and h stops existing as a
    // name of its own.
    ASSERT_TRUE(fs.write(dir / "a/h", bytes("new"), false));
    ASSERT_TRUE(fs.rename(dir / "a/h", dir / "a/g"));
    EXPECT_EQ(fs.read(dir / "a/g").value(), bytes("new"));
    EXPECT_FALSE(exists(fs, dir / "a/h"));

    auto listing = fs.list_dir(dir / "a").value();
    // The system lists a folder in no fixed order, so the entries are sorted by name before they
    // are compared.
    std::map<std::string, FileType> names;
    for (auto& e : listing) {
        names[e.name] = e.type;
    }
    EXPECT_EQ(names, (std::map<std::string, FileType>{
                         {"b", FileType::Dir}, {"f", FileType::File}, {"g", FileType::File}}));
}

TEST(Fs, AStreamWritesItsPiecesInOrderAndEndsAtItsClose) {
    TempDir dir;
    auto& fs = real_fs();
    write_file(dir / "f", "an older and longer content");
    auto stream = fs.create(dir / "f");
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_file(dir / "f"), "") << "an existing file is truncated";
    // The big piece sits between small ones: if an append wrote only part of it, the tail ",two"
    // would land too early. The empty piece must succeed and add nothing.
    const Bytes big(200000, 'b');
    const std::vector<Bytes> pieces = {bytes("one,"), Bytes(), big, bytes(",two")};
    for (const auto& piece : pieces) {
        ASSERT_TRUE((*stream)->append(piece));
    }
    ASSERT_TRUE((*stream)->close());
    EXPECT_EQ(read_file(dir / "f"), "one," + std::string(big.begin(), big.end()) + ",two");

    // Closed, it refuses more work instead of touching whatever file now has its descriptor number.
    auto late = (*stream)->append(bytes("x"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), IoError::from_errno(EBADF));
    EXPECT_FALSE((*stream)->close());
    // 4 + 200000 + 4 = 200008 bytes: the refused append has added nothing.
    EXPECT_EQ(fs.metadata(dir / "f")->len, 4u + big.size() + 4u);

    // Dropped unclosed, it still closes: the bytes are there.
    ASSERT_TRUE(fs.create(dir / "g").value()->append(bytes("dropped")));
    // The stream above is a temporary that dies at the end of its statement, so its close comes
    // before this read.
    EXPECT_EQ(read_file(dir / "g"), "dropped");

    // Creating a file does not create the folders above it.
    auto missing = fs.create(dir / "no/such/file");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

TEST(Fs, ModifiedTimeRoundTrips) {
    TempDir dir;
    auto& fs = real_fs();
    ASSERT_TRUE(fs.write(dir / "t", bytes("x"), false));
    // The part below a second is not zero, so a time cut to whole seconds on its way in or out
    // would not compare equal.
    FileTime when{std::chrono::seconds(1'600'000'000) + std::chrono::microseconds(123456)};
    ASSERT_TRUE(fs.set_modified(dir / "t", when));
    EXPECT_EQ(fs.metadata(dir / "t").value().modified, when);
}

TEST(Fs, ErrorsCarryTheSystemMessageAndNumber) {
    TempDir dir;
    auto& fs = real_fs();
    struct Case {
        const char* what;
        IoResult<> result;
        const char* text;
    };
    ASSERT_TRUE(fs.create_dirs(dir / "folder/inner"));
    // The calls run here, in this order, while the array is filled; the loop below only looks at
    // their results. The folder must therefore exist before this point.
    Case cases[] = {
        {"remove missing", fs.remove_file(dir / "missing"), "No such file or directory (os error 2)"},
        {"remove folder", fs.remove_file(dir / "folder"), "Is a directory (os error 21)"},
        {"rename missing", fs.rename(dir / "missing", dir / "x"), "No such file or directory (os error 2)"},
        {"write into missing folder", fs.write(dir / "no/such/file", bytes("x"), false),
         "No such file or directory (os error 2)"},
    };
    for (auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().display(), c.text) << c.what;
    }
    EXPECT_TRUE(exists(fs, dir / "folder/inner")); // never deleted
    EXPECT_EQ(fs.read(dir / "folder").error().display(), "Is a directory (os error 21)");
    // Lets a caller tell a missing file from other failures without comparing texts.
    EXPECT_TRUE(fs.read(dir / "missing").error().is_not_found());
}

TEST(Fs, PathsHoldingNulAreRefused) {
    TempDir dir;
    auto& fs = real_fs();
    ASSERT_TRUE(fs.write(dir / "a", bytes("x"), false));
    // With the NUL the system would act on "a" itself.
    std::string raw = (dir / "a").string() + std::string(1, '\0') + "b";
    Path nul_path(raw);
    auto removed = fs.remove_file(nul_path);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), kNulInPath);
    // The refusal carries a message but no system error number, so code that looks at os_code must
    // expect it to be absent.
    EXPECT_FALSE(removed.error().os_code.has_value());
    EXPECT_FALSE(fs.read(nul_path));
    EXPECT_FALSE(fs.write(nul_path, bytes("y"), false));
    auto created = fs.create(nul_path);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), kNulInPath);
    // Here the NUL is in the second path, so checking the first one alone would not be enough.
    EXPECT_FALSE(fs.rename(dir / "a", nul_path));
    EXPECT_FALSE(fs.hard_link(dir / "a", nul_path));
    EXPECT_FALSE(fs.metadata(nul_path));
    EXPECT_FALSE(fs.list_dir(nul_path));
    EXPECT_FALSE(fs.create_dirs(nul_path));
    // None of the refused calls reached the file: it was not removed, not truncated by the create,
    // and not overwritten with "y".
    EXPECT_EQ(fs.read(dir / "a").value(), bytes("x"));
}

TEST(Fs, FaultyDoubleFailsChosenOperationsOnly) {
    TempDir dir;
    FaultyFs fs;
    // The fault is chosen by operation and by a part of the path, and the last argument limits how
    // often it strikes.
    fs.fail(FaultyFs::Op::Write, "locked", EACCES, 1);
    auto first = fs.write(dir / "locked", bytes("x"), false);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), "Permission denied (os error 13)");
    EXPECT_TRUE(fs.write(dir / "locked", bytes("x"), false)); // only once
    EXPECT_TRUE(fs.write(dir / "other", bytes("x"), false));
    // The refused write counts too: one failure and two successes make 3.
    EXPECT_EQ(fs.calls(FaultyFs::Op::Write), 3);
}

TEST(Fs, FaultyDoubleFailsTheCreationAndTheAppendsOfAStreamedWrite) {
    TempDir dir;
    FaultyFs fs;
    fs.fail(FaultyFs::Op::Write, "locked", EACCES, 1);
    // Creating a stream counts as a Write, so the same fault that stops a whole write stops it
    // here.
    auto refused = fs.create(dir / "locked");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), IoError::from_errno(EACCES));

    auto stream = fs.create(dir / "locked");
    ASSERT_TRUE(stream);
    // Set only now that the stream is open, so the one failure falls on the append and not on the
    // creation.
    fs.fail(FaultyFs::Op::Write, "locked", ENOSPC, 1);
    auto full = (*stream)->append(bytes("lost"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), IoError::from_errno(ENOSPC));
    ASSERT_TRUE((*stream)->append(bytes("kept")));
    ASSERT_TRUE((*stream)->close());
    // The refused piece left no bytes behind, and the stream stayed usable after the failure.
    EXPECT_EQ(read_file(dir / "locked"), "kept");
    EXPECT_EQ(fs.calls(FaultyFs::Op::Write), 4); // two creations, two appends
}

TEST(Fs, WatchingDoubleSeesAStreamedWriteFromItsCreationToItsEnd) {
    TempDir dir;
    WatchingFs fs;
    // Sets the flag to true first, so that the false expected below must come from the streams.
    ASSERT_TRUE(fs.write(dir / "f", bytes("x"), true));
    ASSERT_TRUE(fs.last_sync);
    {
        auto first = fs.create(dir / "f");
        auto second = fs.create(dir / "f");
        ASSERT_TRUE(first && second);
        EXPECT_FALSE(fs.last_sync);
        // Both streams are open on one file at the same time, and an open stream counts as being
        // inside a write until it ends.
        EXPECT_EQ(fs.max_inside, 2);
        EXPECT_EQ(fs.writes_started - fs.writes_ended, 2);
        ASSERT_TRUE((*first)->close());
        EXPECT_EQ(fs.writes_started - fs.writes_ended, 1);
        (void)(*first)->close(); // a second close ends nothing more
        EXPECT_EQ(fs.writes_started - fs.writes_ended, 1);
    } // the unclosed one ends at its drop
    // One whole write and two streams make 3.
    EXPECT_EQ(fs.writes_started, 3);
    EXPECT_EQ(fs.writes_ended, 3);
    // A creation that fails must not leave a write counted as started but not ended.
    EXPECT_FALSE(fs.create(dir / "missing/f"));
    EXPECT_EQ(fs.writes_started, fs.writes_ended);
}
