/*
 * Checks the on-disk content cache against real temporary folders. Most tests put files or
 * in-memory bundles into a temporary folder, call one store function, then compare the folder's
 * contents, the returned error and sometimes the captured log. The file system is passed to most
 * calls as an argument, so a test can hand in the real one, or one told beforehand which operation
 * fails and with which errno. The rules checked run through all groups: a failed write leaves the
 * old target in place, an index record is not written without its bundle, and clean-up deletes
 * exact name matches only. The last test repeats some of the calls through their async forms.
 */
#include "net/store/store.hpp"

#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "net/store/folders.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_services.hpp"
#include "tests/support/watching_fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

namespace store = tovrin_net::store;
namespace fmts = tovrin_net::store;
namespace tfs = tovrin_core::fs;
namespace tlog = tovrin_core::log;
using tovrin_net::Md5Digest;
using tovrin_net::NetError;
using tovrin_test::FaultyFs;
using tovrin_test::read_file;
using tovrin_test::TempDir;
using tovrin_test::WatchingFs;
using tovrin_test::write_file;
namespace stdfs = std::filesystem;

namespace {

Md5Digest digest_of(std::string_view text) {
    return tovrin_net::md5_digest(text);
}

tfs::Bytes bytes_of(std::string_view s) {
    return tfs::Bytes(s.begin(), s.end());
}

// Low byte first, whatever the host's byte order: 0x1234 is stored as 34 12.
void put_u16(tfs::Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Shifts by 0, 8, 16 and 24, so the lowest byte comes first: 24 is stored as 18 00 00 00.
void put_u32(tfs::Bytes& b, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) {
        b.push_back(static_cast<std::uint8_t>(v >> s));
    }
}

// A bundle holding the given files (name, contents); `md5_override` replaces the MD5 text of one entry.
tfs::Bytes make_bundle(const std::vector<std::pair<std::string, std::string>>& files,
                       std::map<std::size_t, std::string> md5_override = {}) {
    // Name block: a two-byte length before each name and no terminator. Offsets count from the
    // start of this block, not of the bundle. For "tex/a.dds" and "tex/b.dds" each name takes 2 +
    // 9 = 11 bytes, so the offsets are 0 and 11.
    tfs::Bytes names;
    std::vector<std::uint32_t> offsets;
    for (const auto& [name, _] : files) {
        offsets.push_back(static_cast<std::uint32_t>(names.size()));
        put_u16(names, static_cast<std::uint16_t>(name.size()));
        names.insert(names.end(), name.begin(), name.end());
    }
    // The header is 24 bytes: 8 of magic and four 32-bit numbers. A table row is 44 bytes: name
    // offset 4, MD5 text 32, data offset 4, size 4. With the two "tex/" names the table starts at
    // 24 + 22 = 46 and the data at 46 + 88 = 134.
    const auto table = static_cast<std::uint32_t>(24 + names.size());
    const auto data = static_cast<std::uint32_t>(table + 44 * files.size());
    tfs::Bytes b = bytes_of("_B3NHB3N");
    // The order is fixed: file count, then the starts of the names, the table and the data. The
    // names follow the header directly, hence the constant 24.
    for (std::uint32_t v : {static_cast<std::uint32_t>(files.size()), 24u, table, data}) {
        put_u32(b, v);
    }
    b.insert(b.end(), names.begin(), names.end());
    // Running offset within the data block. Contents are appended later in the same order as the
    // rows, so the sum of the earlier sizes is where each file begins.
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        put_u32(b, offsets[i]);
        // The MD5 is stored as 32 characters of text, not 16 raw bytes. An override has to be 32
        // characters long too, or the following rows no longer sit at multiples of 44.
        const std::string md5 =
            md5_override.contains(i) ? md5_override[i] : tovrin_net::md5_display(digest_of(files[i].second));
        b.insert(b.end(), md5.begin(), md5.end());
        put_u32(b, at);
        put_u32(b, static_cast<std::uint32_t>(files[i].second.size()));
        at += static_cast<std::uint32_t>(files[i].second.size());
    }
    for (const auto& [_, contents] : files) {
        b.insert(b.end(), contents.begin(), contents.end());
    }
    return b;
}

// The string is built from a pair of iterators, so zero bytes inside the bundle are kept and do
// not end it early.
void write_bytes(const stdfs::path& path, const tfs::Bytes& b) {
    write_file(path, std::string(b.begin(), b.end()));
}

std::string text_of(const tfs::Bytes& b) {
    return std::string(b.begin(), b.end());
}

struct stat stat_of(const stdfs::path& p) {
    // Zero-initialised because EXPECT_EQ does not stop the test: after a failed stat the failure
    // is recorded and the caller still gets defined values.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

bool same_inode(const stdfs::path& a, const stdfs::path& b) {
    const auto sa = stat_of(a);
    const auto sb = stat_of(b);
    // Inode numbers are unique only within one file system, so the device has to match as well
    // before two paths count as one file.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Reads the folder directly, not through store::list_dir_names, so results are checked
// independently of the code under test. It is not recursive, and directory_iterator throws if the
// folder is missing.
std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

} // namespace

// --------------------------------------------------------------------------------------- write_atomic

// A run's completed job ids: each counts once, in any order, from several workers at once.
TEST(DoneSet, EachIdIsNewOnceInAnyOrderFromManyThreads) {
    tovrin_net::store::DoneSet done;
    // An empty set answers for ids far beyond anything inserted, so a lookup needs no prior insert
    // and has no small upper limit.
    EXPECT_FALSE(done.contains(0));
    EXPECT_FALSE(done.contains(4000000000u));
    EXPECT_TRUE(done.insert(70000));
    EXPECT_FALSE(done.insert(70000));
    EXPECT_TRUE(done.contains(70000));
    // The neighbours on both sides stay absent, which would catch an insert that marks a whole
    // range or is off by one.
    EXPECT_FALSE(done.contains(69999));
    EXPECT_FALSE(done.contains(70001));
    // Four threads insert the same 20000 ids, 80000 calls in all. Exactly one call for each id may
    // return true, so the total has to be 20000; a lost or doubled insert would change it.
    std::atomic<int> news{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (std::uint32_t id = 0; id < 20000; ++id) {
                news += done.insert(id) ? 1 : 0;
            }
        });
    }
    // All threads must be joined before the counter is read and before the captured locals go out
    // of scope.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(news.load(), 20000);
    EXPECT_TRUE(done.contains(19999));
    EXPECT_FALSE(done.contains(20000));
    // The id inserted before the threads started must survive whatever growth their inserts
    // caused.
    EXPECT_TRUE(done.contains(70000));
}

TEST(WriteAtomic, MissingFolderNamesTheTemporaryFileAndLeavesNothing) {
    TempDir dir;
    auto r = store::write_atomic(dir / "nope/file", bytes_of("x"), tfs::real_fs());
    ASSERT_FALSE(r);
    // Data goes first to the target's name plus ".tovrin-part" in the same folder, so a missing
    // folder shows up as a failure on that temporary path and not on the target.
    EXPECT_EQ(r.error().display(),
              (dir / "nope/file.tovrin-part").string() + ": No such file or directory (os error 2)");
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

TEST(WriteAtomic, FailedWriteKeepsTheOldTarget) {
    TempDir dir;
    write_file(dir / "f", "old");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::Write, ".tovrin-part", ENOSPC);
    auto r = store::write_atomic(dir / "f", bytes_of("new"), fs);
    ASSERT_FALSE(r);
    // A failure while writing names the temporary file, the path that was being written. A failed
    // rename, in the next test, names the target instead.
    EXPECT_EQ(r.error(),
              NetError(NetError::Io{dir / "f.tovrin-part", tovrin_core::error::IoError::from_errno(ENOSPC)}));
    EXPECT_EQ(read_file(dir / "f"), "old");
}

TEST(WriteAtomic, FailedRenameRemovesTheTemporaryFileOrWarns) {
    TempDir dir;
    write_file(dir / "f", "old");
    FaultyFs fs;
    fs.fail(FaultyFs::Op::Rename, "", EBUSY);
    tovrin_test::ScopedCapture capture;
    auto r = store::write_atomic(dir / "f", bytes_of("new"), fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NetError(NetError::Io{dir / "f", tovrin_core::error::IoError::from_errno(EBUSY)}));
    // The temporary file was already written when the rename failed, so it has to be deleted
    // again; only the old target may remain.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"f"});
    EXPECT_EQ(read_file(dir / "f"), "old");
    EXPECT_TRUE(capture.sink().with_message("temp file left behind").empty());

    // The clean-up fails too: the warning names the temporary file.
    fs.fail(FaultyFs::Op::RemoveFile, "", EIO);
    // The rename still fails from the rule set earlier, and now the deletion fails as well. The
    // returned error stays the rename's and names the target; the clean-up failure appears only in
    // the log.
    r = store::write_atomic(dir / "f", bytes_of("new"), fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<NetError::Io>()->path, dir / "f");
    // The same capture covers both calls. The first one logged nothing under this message, so the
    // single entry belongs to the second.
    const auto warnings = capture.sink().with_message("temp file left behind");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, tlog::Level::Warn);
    EXPECT_EQ(warnings[0].target, "tovrin_net::store");
    EXPECT_EQ(*warnings[0].field("path"), (dir / "f.tovrin-part").string());
    EXPECT_EQ(*warnings[0].field("error"), "Input/output error (os error 5)");
    // The leftover holds the complete new contents: the write had succeeded and only the rename
    // and the deletion did not.
    EXPECT_EQ(read_file(dir / "f.tovrin-part"), "new");
}

TEST(WriteAtomic, AFlushedWriteSyncsAndThePlainOneDoesNot) {
    TempDir dir;
    WatchingFs fs;
    ASSERT_TRUE(store::write_atomic(dir / "a", bytes_of("x"), fs, tfs::AtomicWrite{.flush = true}));
    EXPECT_TRUE(fs.last_sync);
    // The second write replaces the first one's file with default options, which shows that
    // syncing has to be asked for on each call.
    ASSERT_TRUE(store::write_atomic(dir / "a", bytes_of("y"), fs));
    EXPECT_FALSE(fs.last_sync);
}

// --------------------------------------------------------------------------------------- link_or_copy

TEST(LinkOrCopy, LinksAndReplacesAnExistingDestination) {
    TempDir dir;
    write_file(dir / "src", "content");
    ASSERT_TRUE(store::link_or_copy(dir / "src", dir / "dst", tfs::real_fs()));
    EXPECT_TRUE(same_inode(dir / "src", dir / "dst"));

    write_file(dir / "dst2", "stale");
    // A hard link cannot be created over an existing name, so the stale destination has to be
    // deleted before the link can succeed.
    ASSERT_TRUE(store::link_or_copy(dir / "src", dir / "dst2", tfs::real_fs()));
    EXPECT_TRUE(same_inode(dir / "src", dir / "dst2"));
}

// If source and destination are already one file, deleting the destination first would be
// pointless, and with equal paths it would destroy the only name of the data. Both forms must
// succeed without a link or a delete.
TEST(LinkOrCopy, SameFileIsLeftAlone) {
    TempDir dir;
    write_file(dir / "src", "content");
    stdfs::create_hard_link(dir / "src", dir / "dst");
    FaultyFs fs;
    ASSERT_TRUE(store::link_or_copy(dir / "src", dir / "dst", fs));
    ASSERT_TRUE(store::link_or_copy(dir / "src", dir / "src", fs));
    EXPECT_EQ(fs.calls(FaultyFs::Op::HardLink), 0);
    EXPECT_EQ(fs.calls(FaultyFs::Op::RemoveFile), 0);
    EXPECT_EQ(read_file(dir / "src"), "content");
    // The two names made by the test are still the only links to this inode, so nothing was
    // replaced by a copy.
    EXPECT_EQ(stat_of(dir / "src").st_nlink, 2u);
}

TEST(LinkOrCopy, RefusedLinkFallsBackToACopy) {
    TempDir dir;
    write_file(dir / "src", "content");
    write_file(dir / "dst", "stale");
    FaultyFs fs;
    // EXDEV is what link() reports when the two paths are on different file systems, so this
    // reaches the copy path without needing a second device.
    fs.fail(FaultyFs::Op::HardLink, "", EXDEV);
    ASSERT_TRUE(store::link_or_copy(dir / "src", dir / "dst", fs));
    EXPECT_EQ(fs.calls(FaultyFs::Op::HardLink), 2); // once, then again after deleting the destination
    EXPECT_EQ(read_file(dir / "dst"), "content");
    EXPECT_FALSE(same_inode(dir / "src", dir / "dst"));
    // The copy leaves no temporary file beside the destination.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dst", "src"}));
}

TEST(LinkOrCopy, AcrossFileSystemsCopies) {
    TempDir here;
    if (!stdfs::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no /dev/shm";
    }
    std::string pattern = "/dev/shm/tovrin-store-XXXXXX";
    // mkdtemp overwrites the X characters inside the string, so the buffer must be writable, and
    // the path may be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const stdfs::path shm = pattern;
    // Created before the next skip, because GTEST_SKIP returns from the test and the folder in
    // /dev/shm would otherwise stay behind.
    struct Cleanup {
        stdfs::path p;
        ~Cleanup() { stdfs::remove_all(p); }
    } cleanup{shm};
    // On a shared device the hard link would simply succeed and the copy would never be tried.
    if (stat_of(shm).st_dev == stat_of(here.path()).st_dev) {
        GTEST_SKIP() << "/dev/shm and the test folder are on one device";
    }
    write_file(shm / "src", "from tmpfs");
    ASSERT_TRUE(store::link_or_copy(shm / "src", here / "dst", tfs::real_fs()));
    EXPECT_EQ(read_file(here / "dst"), "from tmpfs");
    EXPECT_EQ(names_in(here.path()), std::set<std::string>{"dst"});
}

TEST(LinkOrCopy, ReportsTheDestinationOrTheSource) {
    TempDir dir;
    write_file(dir / "src", "content");
    write_file(dir / "dst", "held");
    FaultyFs fs;
    // The link fails because the destination exists, and the destination cannot be deleted either.
    // The error names the destination, whose contents must be untouched.
    fs.fail(FaultyFs::Op::HardLink, "", EEXIST);
    fs.fail(FaultyFs::Op::RemoveFile, "dst", EBUSY);
    auto r = store::link_or_copy(dir / "src", dir / "dst", fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<NetError::Io>()->path, dir / "dst");
    EXPECT_EQ(read_file(dir / "dst"), "held");

    FaultyFs unreadable;
    unreadable.fail(FaultyFs::Op::HardLink, "", EXDEV);
    // Here the link is refused and the fallback copy cannot read its input, so the error names the
    // source and no destination appears.
    unreadable.fail(FaultyFs::Op::Read, "src", EIO);
    r = store::link_or_copy(dir / "src", dir / "new", unreadable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<NetError::Io>()->path, dir / "src");
    EXPECT_FALSE(stdfs::exists(dir / "new"));
}

// ------------------------------------------------------------------------------ listings and leftovers

TEST(ListDirNames, ListsUtf8NamesAndTreatsAMissingFolderAsEmpty) {
    TempDir dir;
    // A missing folder yields an empty set, not an error, so callers need not create a cache
    // folder before listing it.
    EXPECT_EQ(store::list_dir_names(dir / "missing", tfs::real_fs()), std::set<std::string>{});
    write_file(dir / "a.txt", "");
    write_file(dir / "sub/x", "");
    write_file(dir / "caf\xC3\xA9", "");
    // The byte FF cannot occur in valid UTF-8. Such a name is left out of the result without
    // failing the listing, while the two-byte sequence C3 A9 is valid and kept.
    write_file(dir / "bad\xFF", "");
    EXPECT_EQ(store::list_dir_names(dir.path(), tfs::real_fs()),
              (std::set<std::string>{"a.txt", "caf\xC3\xA9", "sub"}));

    FaultyFs fs;
    fs.fail(FaultyFs::Op::ListDir, "", EIO);
    auto r = store::list_dir_names(dir.path(), fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NetError(NetError::Io{dir.path(), tovrin_core::error::IoError::from_errno(EIO)}));
    // Only absence counts as empty. A path that exists but is a plain file is still an error.
    EXPECT_FALSE(store::list_dir_names(dir / "a.txt", tfs::real_fs())); // not a folder
}

TEST(RemovePartial, DeletesBothSuffixesExactlyAndLogsFailures) {
    TempDir dir;
    // The suffix must end the name and match in case. A name that consists of nothing but the
    // suffix is deleted too, whereas "tovrin-old" lacks the leading dot and stays.
    const std::set<std::string> removed = {"a.tovrin-part", ".tovrin-part", "b.dll.3.tovrin-old",
                                           ".tovrin-old"};
    const std::set<std::string> kept = {"a.tovrin-part.x", "a.TOVRIN-PART", "a.tovrin-old2",
                                        "a.tovrin-par",    "tovrin-old",    "plain"};
    for (const auto& n : removed) {
        write_file(dir / n, "x");
    }
    for (const auto& n : kept) {
        write_file(dir / n, "x");
    }
    const std::set<std::string> names = *store::list_dir_names(dir.path(), tfs::real_fs());
    FaultyFs fs;
    // One deletion fails. The others must still happen, and since remove_partial returns nothing
    // to check, the failure is visible only as a debug entry.
    fs.fail(FaultyFs::Op::RemoveFile, "a.tovrin-part", EBUSY);
    tovrin_test::ScopedCapture capture;
    store::remove_partial(dir.path(), names, fs);
    std::set<std::string> expected = kept;
    expected.insert("a.tovrin-part");
    EXPECT_EQ(names_in(dir.path()), expected);
    const auto logged = capture.sink().with_message("partial file not removed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, tlog::Level::Debug);
    EXPECT_EQ(logged[0].target, "tovrin_net::store");
    EXPECT_EQ(*logged[0].field("name"), "a.tovrin-part");
    EXPECT_EQ(*logged[0].field("error"), "Device or resource busy (os error 16)");
}

TEST(ClearPartials, ListsThenCleansAndReturnsListingErrors) {
    TempDir dir;
    write_file(dir / "client.exe.0.tovrin-old", "x");
    write_file(dir / "client.exe", "x");
    ASSERT_TRUE(store::clear_partials_blocking(dir.path(), tfs::real_fs()));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"client.exe"});
    // Nothing to clean is a success, in line with list_dir_names giving an empty set for a missing
    // folder.
    EXPECT_TRUE(store::clear_partials_blocking(dir / "missing", tfs::real_fs()));
    FaultyFs fs;
    fs.fail(FaultyFs::Op::ListDir, "", EIO);
    EXPECT_EQ(store::clear_partials_blocking(dir.path(), fs).error().get_if<NetError::Io>()->path,
              dir.path());
}

TEST(CollectDirListings, SkipsMissingEmptyAndUnlistableFolders) {
    TempDir dir;
    stdfs::create_directories(dir / "empty");
    write_file(dir / "full/a", "");
    write_file(dir / "broken/b", "");
    FaultyFs fs;
    // An unlistable folder is dropped from the result like a missing or empty one, so one bad
    // cache does not hide the names found in the others.
    fs.fail(FaultyFs::Op::ListDir, "broken", EIO);
    auto listings =
        store::collect_dir_listings({dir / "missing", dir / "empty", dir / "broken", dir / "full"}, fs);
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0], (store::DirListing{dir / "full", {"a"}}));
}

TEST(ScanCacheFiles, CollectsEntriesOfReadableBundlesOnly) {
    TempDir dir;
    write_bytes(dir / "bundles_required_a.nbd._1", make_bundle({{"tex/a.dds", "A"}, {"tex/b.dds", "B"}}));
    // The same file in a second bundle collapses into one pair.
    write_bytes(dir / "bundles_required_c.nbd._1", make_bundle({{"tex/a.dds", "A"}}));
    // The bundle is well formed apart from its first byte, so only the magic check can reject it.
    tfs::Bytes wrong_magic = make_bundle({{"x", "X"}});
    wrong_magic[0] = '!';
    write_bytes(dir / "bundles_bad_magic", wrong_magic);
    // Only the second row's MD5 text is bad; it keeps its 32 characters but is not hex. The valid
    // first entry "y1" must be missing as well, so a bundle counts as a whole or not at all.
    write_bytes(dir / "bundles_bad_md5",
                make_bundle({{"y1", "1"}, {"y2", "2"}}, {{1, std::string(32, 'z')}}));
    // A valid bundle that is passed over because of its file name, which does not start like the
    // others.
    write_bytes(dir / "other_bundle", make_bundle({{"z", "Z"}}));
    // The listing also returns folders, so the scan has to get past an entry that cannot be read
    // as a file.
    stdfs::create_directories(dir / "bundles");
    const auto covered =
        store::scan_cache_files(dir.path(), *store::list_dir_names(dir.path(), tfs::real_fs()));
    EXPECT_EQ(covered, (store::CoveredSet{{"tex/a.dds", digest_of("A")}, {"tex/b.dds", digest_of("B")}}));
}

// ---------------------------------------------------------------------------------------- load_bundle

namespace {

// A throwaway environment with the cache layout the store expects: versioned files directly in
// DSOClient, index records in its bundles folder. The environment sits one level below the
// temporary folder so that tests can place other caches beside it. dir must be declared before
// env, whose initialiser uses it.
struct EnvDir {
    TempDir dir;
    stdfs::path env = dir / "production";
    EnvDir() { stdfs::create_directories(env / "DSOClient/bundles"); }
    [[nodiscard]] stdfs::path cache() const { return env / "DSOClient"; }
};

} // namespace

TEST(LoadBundle, WritesTheBundleThenItsIndexRecord) {
    EnvDir e;
    const tfs::Bytes bundle = make_bundle({{"tex/a.dds", "A"}});
    const tfs::Bytes container = fmts::pack_container(bundle);
    // The digest is taken over the packed container, not over the bundle inside it. The versioned
    // name and the index record both carry this value.
    const auto md5 = tovrin_net::md5_digest(container);
    ASSERT_TRUE(store::load_bundle(e.env, "bundles/required/a.nbd", md5, container, tfs::real_fs()));
    // The file on disk is the unpacked bundle, although its name carries the container's digest.
    // Hashing the cached file therefore does not reproduce the digest in its name.
    EXPECT_EQ(read_file(e.cache() / tovrin_net::store::flat_cache_name("bundles/required/a.nbd", md5)),
              text_of(bundle));
    auto record =
        fmts::parse_index_record(*tfs::real_fs().read(e.cache() / "bundles/bundles_required_a.nbi"));
    ASSERT_TRUE(record);
    // The record keeps the original path with its slashes, and the size of the packed container,
    // not that of the file in the cache.
    EXPECT_EQ(*record, (fmts::IndexRecord{"bundles/required/a.nbd",
                                          static_cast<std::uint32_t>(container.size()), md5}));
}

TEST(LoadBundle, BadContainersAndHeadersWriteNothing) {
    EnvDir e;
    const auto md5 = digest_of("x");
    // The container is valid but unpacks to 20 bytes, fewer than the 24 of a bundle header. That
    // gives a Record error, while the unpackable input further down gives a Container error.
    auto r = store::load_bundle(e.env, "bundles/x.nbd", md5, fmts::pack_container(tfs::Bytes(20, '_')),
                                tfs::real_fs());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "bundles/x.nbd: truncated at byte 0");
    EXPECT_TRUE(r.error().is<NetError::Record>());

    r = store::load_bundle(e.env, "bundles/x.nbd", md5, bytes_of("garbage"), tfs::real_fs());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "bundles/x.nbd: bad magic [67, 61, 72, 62], expected [5f, 5f, 5a, 4e]");
    EXPECT_TRUE(r.error().is<NetError::Container>());
    // Both calls are covered here: after two failures the cache holds just the empty folder made
    // by EnvDir.
    EXPECT_EQ(names_in(e.cache()), std::set<std::string>{"bundles"});
    EXPECT_TRUE(stdfs::is_empty(e.cache() / "bundles"));
}

TEST(LoadBundle, NoRecordWithoutTheBundleFile) {
    EnvDir e;
    FaultyFs fs;
    // The failure hits the moment the bundle would get its final name. The record must not exist
    // then, since it would describe a bundle that is not in the cache.
    fs.fail(FaultyFs::Op::Rename, "bundles_x.nbd._", EIO);
    const auto container = fmts::pack_container(make_bundle({}));
    auto r = store::load_bundle(e.env, "bundles/x.nbd", digest_of("x"), container, fs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(stdfs::is_empty(e.cache() / "bundles"));
}

// ------------------------------------------------------------------------------ link_from_other_cache

namespace {

// A second cache, laid out like the one in EnvDir, to link bundles from. Passing no record to put
// leaves a bundle that nothing describes.
struct OtherCache {
    stdfs::path dir;
    // Stores a bundle under its versioned name with an index record.
    void put(std::string_view path, const Md5Digest& md5, const tfs::Bytes& bundle,
             std::optional<fmts::IndexRecord> record) {
        write_bytes(dir / tovrin_net::store::flat_cache_name(path, md5), bundle);
        if (record) {
            write_bytes(dir / "bundles" / tovrin_net::store::index_record_name(path),
                        fmts::encode_index_record(*record));
        }
    }
    // A snapshot of the names at the time of the call, so it has to be taken after put.
    // Dereferencing the result relies on the listing having succeeded.
    [[nodiscard]] store::DirListing listing() const {
        return {dir, *store::list_dir_names(dir, tfs::real_fs())};
    }
};

} // namespace

TEST(LinkFromOtherCache, LinksAMatchingCompleteBundleAndWritesItsRecord) {
    EnvDir e;
    OtherCache other{e.dir / "stablebuild/DSOClient"};
    const std::string path = "bundles/required/a.nbd";
    const auto md5 = digest_of("container");
    const tfs::Bytes bundle = make_bundle({{"a", "A"}});
    // The record's own path is not compared; it is what gets written.
    const fmts::IndexRecord record{"bundles/required/renamed.nbd", 777, md5};
    other.put(path, md5, bundle, record);
    auto r = store::link_from_other_cache(e.env, path, md5, {other.listing()}, tfs::real_fs());
    ASSERT_TRUE(r) << r.error().display();
    // The result has two layers: an error if linking failed, otherwise a bool telling whether a
    // cache supplied the file.
    EXPECT_TRUE(*r);
    const auto versioned = tovrin_net::store::flat_cache_name(path, md5);
    EXPECT_TRUE(same_inode(other.dir / versioned, e.cache() / versioned));
    EXPECT_EQ(fmts::parse_index_record(*tfs::real_fs().read(e.cache() / "bundles/bundles_required_a.nbi")),
              record);
}

TEST(LinkFromOtherCache, SkipsCachesThatCannotVouchForTheFile) {
    const std::string path = "bundles/b.nbd";
    const auto md5 = digest_of("container");
    // Two entries make 121 bytes: header 24, names 6, table 88, data 3. Dropping the last byte
    // leaves 120, while the second entry ends at 118 + 1 + 2 = 121, so the cut shows from the
    // sizes in the table.
    const tfs::Bytes bundle = make_bundle({{"a", "A"}, {"b", "BB"}});
    const fmts::IndexRecord record{path, 10, md5};
    struct Case {
        std::string what;
        std::function<void(OtherCache&)> setup;
    };
    // Each case spoils one thing about an otherwise usable cache. The lambdas capture the locals
    // above by reference, so those must outlive the loop below.
    const std::vector<Case> cases = {
        {"no index record", [&](OtherCache& c) { c.put(path, md5, bundle, std::nullopt); }},
        {"record of another version",
         [&](OtherCache& c) {
             c.put(path, md5, bundle, fmts::IndexRecord{path, 10, digest_of("other")});
         }},
        {"unreadable record",
         [&](OtherCache& c) {
             c.put(path, md5, bundle, std::nullopt);
             // Four bytes are too few for a record, so the file exists but cannot be parsed. It
             // replaces nothing, as put was called without a record.
             write_file(c.dir / "bundles" / tovrin_net::store::index_record_name(path), "IB3N");
         }},
        {"bundle cut short",
         [&](OtherCache& c) { c.put(path, md5, tfs::Bytes(bundle.begin(), bundle.end() - 1), record); }},
        {"not a bundle",
         [&](OtherCache& c) { c.put(path, md5, bytes_of("not a bundle at all, no"), record); }},
        {"owned by another user",
         [&](OtherCache& c) {
             c.put(path, md5, bundle, record);
             // Giving a file to another user needs privileges on Linux, so this case requires the
             // tests to run with them. ASSERT_EQ leaves only the lambda, not the whole test.
             ASSERT_EQ(::chown((c.dir / tovrin_net::store::flat_cache_name(path, md5)).c_str(), 4242, 4242),
                       0);
         }},
    };
    for (const auto& c : cases) {
        EnvDir e;
        OtherCache other{e.dir / "dailybuild/DSOClient"};
        // The first case writes no record, so the folder is made here to give every case the same
        // layout.
        stdfs::create_directories(other.dir / "bundles");
        c.setup(other);
        auto r = store::link_from_other_cache(e.env, path, md5, {other.listing()}, tfs::real_fs());
        ASSERT_TRUE(r) << c.what;
        // An unusable cache is passed over with false and is not an error; the caller can then get
        // the file some other way.
        EXPECT_FALSE(*r) << c.what;
        EXPECT_EQ(names_in(e.cache()), std::set<std::string>{"bundles"}) << c.what;

        // A later cache that holds a good copy is still taken.
        OtherCache good{e.dir / "splitdings/DSOClient"};
        good.put(path, md5, bundle, record);
        // The spoiled cache comes first in the list, so success proves that the search goes on
        // past it to the next one.
        r = store::link_from_other_cache(e.env, path, md5, {other.listing(), good.listing()}, tfs::real_fs());
        ASSERT_TRUE(r && *r) << c.what;
        EXPECT_TRUE(same_inode(good.dir / tovrin_net::store::flat_cache_name(path, md5),
                               e.cache() / tovrin_net::store::flat_cache_name(path, md5)))
            << c.what;
    }
}

TEST(LinkFromOtherCache, ReturnsTheLinkError) {
    EnvDir e;
    OtherCache other{e.dir / "bigfeature/DSOClient"};
    const auto md5 = digest_of("c");
    // A bundle without files is just its 24-byte header and counts as complete, so the search gets
    // as far as linking it.
    other.put("bundles/c.nbd", md5, make_bundle({}), fmts::IndexRecord{"bundles/c.nbd", 1, md5});
    FaultyFs fs;
    // The link is refused and the fallback copy cannot read the file. This cache had passed the
    // checks, so the failure is returned as an error naming the source, not turned into false.
    fs.fail(FaultyFs::Op::HardLink, "", EXDEV);
    fs.fail(FaultyFs::Op::Read, "bundles_c.nbd._", EIO);
    auto r = store::link_from_other_cache(e.env, "bundles/c.nbd", md5, {other.listing()}, fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<NetError::Io>()->path,
              other.dir / tovrin_net::store::flat_cache_name("bundles/c.nbd", md5));
}

// ---------------------------------------------------------------------------------------- prune_store

TEST(PruneStore, DeletesOnlyOtherVersionsOfTheListedPaths) {
    TempDir dir;
    const auto m = digest_of("current");
    const std::string current = tovrin_net::store::flat_cache_name("data/p.txt", m);
    // A versioned name is the flat path, "._" and exactly 32 hex digits in either case, mixed case
    // included. For "data/p.txt" the flat path is "data_p.txt".
    const std::set<std::string> deleted = {
        "data_p.txt._" + std::string(32, 'a'),
        "data_p.txt._" + std::string(32, 'A'),
        "data_p.txt._0123456789ABCDEFabcdef0123456789",
    };
    const std::set<std::string> kept = {
        current,
        "data_p.txt._" + std::string(31, 'a'),       // not 32 digits
        "data_p.txt._" + std::string(32, 'g'),       // not hex
        "data_p.txt._" + std::string(32, 'a') + "x", // more after the digits
        "data_p.nbi",
        "data_p.txt.bak",
        "data_q.txt._" + std::string(32, 'a'), // another content path
        "data_p.txt._" + std::string(32, 'a') + ".tovrin-part",
    };
    for (const auto& n : deleted) {
        write_file(dir / n, "x");
    }
    for (const auto& n : kept) {
        write_file(dir / n, "x");
    }
    ASSERT_TRUE(store::prune_store(
        dir.path(), {tovrin_net::sync::TocEntry{"data/p.txt", m, tovrin_net::sync::EntryKind::File}},
        tfs::real_fs()));
    EXPECT_EQ(names_in(dir.path()), kept);
}

TEST(PruneStore, NeverDeletesTheCurrentVersionOfAnyEntry) {
    TempDir dir;
    using tovrin_net::sync::EntryKind;
    using tovrin_net::sync::TocEntry;
    // "a/b" and "a_b" share the flat name; "c" is listed twice with two digests.
    const std::vector<TocEntry> entries = {
        {"a/b", digest_of("1"), EntryKind::File},
        {"a_b", digest_of("2"), EntryKind::File},
        {"c", digest_of("3"), EntryKind::File},
        {"c", digest_of("4"), EntryKind::File},
    };
    // Four names have to survive: two under "a_b" and two under "c". Pruning entry by entry would
    // delete the other entry's current file, so all current names must be known before anything is
    // deleted.
    std::set<std::string> kept;
    for (const auto& entry : entries) {
        kept.insert(tovrin_net::store::flat_cache_name(entry.path, entry.md5));
    }
    for (const auto& n : kept) {
        write_file(dir / n, "x");
    }
    // An outdated file under the shared name, which must go. Without it the test would also pass
    // if nothing were ever deleted.
    write_file(dir / tovrin_net::store::flat_cache_name("a_b", digest_of("old")), "x");
    ASSERT_TRUE(store::prune_store(dir.path(), entries, tfs::real_fs()));
    EXPECT_EQ(names_in(dir.path()), kept);
}

TEST(PruneStore, LogsFailedDeletionsAndReturnsListingErrors) {
    TempDir dir;
    const auto m = digest_of("m");
    write_file(dir / tovrin_net::store::flat_cache_name("x", digest_of("old1")), "x");
    write_file(dir / tovrin_net::store::flat_cache_name("x", digest_of("old2")), "x");
    FaultyFs fs;
    // The rule targets one of two outdated files by its digest text, so the other deletion has to
    // succeed in the same run.
    fs.fail(FaultyFs::Op::RemoveFile, tovrin_net::md5_display(digest_of("old1")), EBUSY);
    tovrin_test::ScopedCapture capture;
    const std::vector<tovrin_net::sync::TocEntry> entries = {{"x", m, tovrin_net::sync::EntryKind::File}};
    // A file that cannot be deleted does not make the call fail; it stays in place and is logged
    // at debug level.
    ASSERT_TRUE(store::prune_store(dir.path(), entries, fs));
    EXPECT_EQ(names_in(dir.path()),
              std::set<std::string>{tovrin_net::store::flat_cache_name("x", digest_of("old1"))});
    const auto logged = capture.sink().with_message("outdated version not removed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, tlog::Level::Debug);
    EXPECT_EQ(*logged[0].field("name"), tovrin_net::store::flat_cache_name("x", digest_of("old1")));

    // Without a listing nothing can be decided, so this failure is returned, unlike that of a
    // single deletion.
    fs.fail(FaultyFs::Op::ListDir, "", EIO);
    EXPECT_EQ(store::prune_store(dir.path(), entries, fs).error().get_if<NetError::Io>()->path, dir.path());
}

// ----------------------------------------------------------------------------------------- unpack_nz2

TEST(UnpackNz2, WritesTheClientFileAndKeepsThePackedCopy) {
    TempDir dir;
    const tfs::Bytes client(100000, 0x90);
    const auto packed = *fmts::encode_nz2(client);
    write_file(dir / "dro_client64.exe", "old");
    ASSERT_TRUE(store::unpack_nz2(packed, "app64.n3app.nz2", dir / "dro_client64.exe",
                                  dir / "app64.n3app.nz2", tfs::real_fs()));
    EXPECT_EQ(read_file(dir / "dro_client64.exe"), text_of(client));
    // The second file is the packed input byte for byte, not a newly encoded version of the
    // client.
    EXPECT_EQ(read_file(dir / "app64.n3app.nz2"), text_of(packed));
}

TEST(UnpackNz2, HeldTargetIsMovedAside) {
    TempDir dir;
    // A non-empty folder cannot be deleted as a file: it stands in for a file a running game holds open.
    write_file(dir / "dro_client64.exe/held", "old");
    const auto packed = *fmts::encode_nz2(bytes_of("new client"));
    ASSERT_TRUE(store::unpack_nz2(packed, "app", dir / "dro_client64.exe", dir / "app.nz2", tfs::real_fs()));
    EXPECT_EQ(read_file(dir / "dro_client64.exe"), "new client");
    // The old target was renamed with a number and the ".tovrin-old" suffix, and its contents are
    // intact. Names with that ending are what remove_partial deletes later.
    EXPECT_EQ(read_file(dir / "dro_client64.exe.0.tovrin-old/held"), "old");
}

TEST(UnpackNz2, FailuresLeaveTheTargetAlone) {
    TempDir dir;
    write_file(dir / "client", "old");
    auto r = store::unpack_nz2(bytes_of("_2ZN short"), "app64.n3app.nz2", dir / "client", dir / "copy",
                               tfs::real_fs());
    ASSERT_FALSE(r);
    // The input is 4 + 1 + 5 = 10 bytes long. The message starts with the name given to the call,
    // not with the path of the target.
    EXPECT_EQ(r.error().display(), "app64.n3app.nz2: 10-byte input is shorter than the container header");
    EXPECT_EQ(read_file(dir / "client"), "old");

    FaultyFs fs;
    // Both ways of freeing the target's name are blocked: deleting it and moving it aside. The
    // call must then give up, name the target in the error, and leave neither a temporary file nor
    // a packed copy behind.
    fs.fail(FaultyFs::Op::RemoveFile, "client", EBUSY);
    fs.fail(FaultyFs::Op::Rename, "tovrin-old", EBUSY);
    r = store::unpack_nz2(*fmts::encode_nz2(bytes_of("new")), "app", dir / "client", dir / "copy", fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<NetError::Io>()->path, dir / "client");
    EXPECT_EQ(read_file(dir / "client"), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"client"});
}

// ---------------------------------------------------------------------------------------------- async

TEST(StoreAsync, RunsOnTheBlockingPoolAndReportsAFailedJob) {
    namespace rt = tovrin_core::runtime;
    EnvDir e;
    // Declared after the folder and therefore destroyed before it, so the runtime is gone when the
    // temporary files are removed.
    rt::Runtime runtime;
    const auto container = fmts::pack_container(make_bundle({{"a", "A"}}));
    const auto md5 = tovrin_net::md5_digest(container);
    auto loaded =
        rt::block_on(runtime.executor(), store::load_bundle_async(e.env, "bundles/a.nbd", md5, container,
                                                                  tovrin_test::test_services()));
    // The layers are checked from the outside in: first what block_on returns, then the store
    // call's own result. Where that result holds a value, a second dereference reaches it.
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(*loaded);
    auto covered = rt::block_on(
        runtime.executor(),
        store::scan_cache_files_async(e.cache(), *store::list_dir_names(e.cache(), tfs::real_fs())));
    ASSERT_TRUE(covered && *covered);
    EXPECT_EQ(**covered, (store::CoveredSet{{"a", digest_of("A")}}));

    // Shared ownership of a constant list lets the task keep it alive without copying. With no
    // other caches to search the answer is false, not an error.
    auto listings = std::make_shared<const std::vector<store::DirListing>>();
    auto linked = rt::block_on(runtime.executor(),
                               store::link_from_other_cache_async(e.env, "bundles/z.nbd", md5, listings,
                                                                  tovrin_test::test_services()));
    ASSERT_TRUE(linked && *linked);
    EXPECT_FALSE(**linked);

    WatchingFs throwing;
    // An exception thrown inside the job must not escape through block_on. The outer layer still
    // succeeds and the inner one carries the exception's text as an ordinary error.
    throwing.throw_on_write = true;
    auto failed = rt::block_on(
        runtime.executor(),
        store::load_bundle_async(e.env, "bundles/b.nbd", md5, container,
                                 tovrin_test::test_services(tovrin_core::runtime::system_clock(), throwing)));
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().display(), "background task failed: disk on fire");
}
