// Tables of contents: the line format with every error, reading a stored table, and keeping one cache file
// current from this cache, another cache or a local HTTPS mirror, with concurrent calls sharing one download.
#include "net/sync/toc.hpp"

#include "net/store/folders.hpp"
#include "net/store/formats.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/test_services.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

using namespace tovrin_net;
using namespace tovrin_net::sync;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
namespace tfs = tovrin_core::fs;
using tovrin_test::FaultyFs;
using tovrin_test::HttpsServer;
using tovrin_test::read_file;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;
using tovrin_test::TempDir;
using tovrin_test::write_file;

using tovrin_test::eventually;

namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef";
// The same digits as kHex in upper case. The parser tests expect both spellings to yield one
// digest, and content_server_path, given the digest parsed from this one, must print kHex, so
// digests are written out in lower case.
const std::string kUpperHex = "0123456789ABCDEF0123456789ABCDEF";

// Wraps plain text in the container form that tables and loose files have in the cache and on the
// server. The result is a string because the readers, the file helpers and the server replies here
// take their bytes that way.
std::string packed(std::string_view text) {
    const auto bytes =
        store::pack_container({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return std::string(bytes.begin(), bytes.end());
}

// ----------------------------------------------------------------------------------------------- parser

TEST(ParseToc, ReadsEntriesInFileOrder) {
    // Four lines give three entries. The first ends in CR LF and the second in CR CR LF, so every
    // CR just before the LF has to go, or it would stay attached to the digest. The third line is
    // empty and yields nothing.
    const std::string text = "a|f|" + kUpperHex + "\r\n" + "dir/sub|d|" + kHex + "\r\r\n" + "\n" +
                             "last.txt|f|" + kHex; // no final LF
    auto entries = parse_toc(text);
    ASSERT_TRUE(entries) << entries.error().display();
    const Md5Digest md5 = *parse_md5_hex(kHex);
    EXPECT_EQ(*entries, (std::vector<TocEntry>{{"a", md5, EntryKind::File},
                                               {"dir/sub", md5, EntryKind::Dir},
                                               {"last.txt", md5, EntryKind::File}}));
    EXPECT_TRUE(parse_toc("")->empty());
    // Blank lines are judged by Unicode white space, not just ASCII: C2 A0 is U+00A0 and E3 80 80
    // is U+3000 in UTF-8. A parser testing only for space, tab and CR would report a format error
    // on the last line.
    EXPECT_TRUE(parse_toc("\n \t\n\r\n\xC2\xA0\xE3\x80\x80\n")->empty());
    EXPECT_EQ(parse_toc("a|f|" + kHex + "\n")->size(), 1u); // a final LF opens no further line
}

TEST(ParseToc, EveryLineErrorWithItsLineNumber) {
    const std::string d = kHex;
    struct Case {
        std::string text;
        TocError error;
        // Left empty where only the error value matters; the loop below then skips the comparison
        // of the message.
        std::string display;
    };
    const std::vector<Case> cases{
        {"a|f|d|x", TocError::Format{1}, "line 1: expected `path|kind|md5`"},
        {"a|f", TocError::Format{1}, "line 1: expected `path|kind|md5`"},
        {"a||" + d, TocError::Kind{"", 1}, "line 1: unknown entry kind \"\""},
        {"a|F|" + d, TocError::Kind{"F", 1}, "line 1: unknown entry kind \"F\""},
        {"a|ff|" + d, TocError::Kind{"ff", 1}, "line 1: unknown entry kind \"ff\""},
        {"\nbad", TocError::Format{2}, "line 2: expected `path|kind|md5`"},
        {"a|f|" + d + "\n \u00a0\n|f|" + d, TocError::Path{PathError::Length{0}, 3}, ""},
        {"a|f|" + d.substr(1), TocError::Md5{parse_md5_hex(d.substr(1)).error(), 1}, ""},
        {"a|f|" + d + " ", TocError::Md5{parse_md5_hex(d + " ").error(), 1}, ""},
        {" a|f|" + d, TocError::Path{validate_rel_path(" a").error(), 1}, ""},
        // An error on a later line does not matter once an earlier line failed.
        {"a|x|" + d + "\nb|f", TocError::Kind{"x", 1}, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_toc(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
        if (!c.display.empty()) {
            EXPECT_EQ(parsed.error().display(), c.display);
        }
    }
}

// Only a CR at the end of a line belongs to the line ending. One in the middle reaches the path
// check as part of `a\rb` and is refused there as byte 0x0d.
TEST(ParseToc, ACarriageReturnInsideALineStaysInItsField) {
    auto parsed = parse_toc("a\rb|f|" + kHex + "\n");
    ASSERT_FALSE(parsed);
    // The error is nested: the table error holds the line and a path error, which in turn holds
    // the offending byte. Each get_if gives null when another alternative is held, hence the
    // assertion before each use.
    const auto* path = parsed.error().get_if<TocError::Path>();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->line, 1u);
    const auto* forbidden = path->error.get_if<PathError::ForbiddenByte>();
    ASSERT_NE(forbidden, nullptr);
    EXPECT_EQ(forbidden->byte, 0x0d);
}

TEST(ReadTocFile, UnpacksChecksUtf8AndNamesTheTable) {
    // The second argument is the table's name, which comes back in the errors checked below.
    auto ok = read_toc_file(packed("a|f|" + kHex + "\n"), "dir/__toc");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 1u);

    // The bad byte sits on a line that would be skipped.
    auto not_utf8 = read_toc_file(packed("a|f|" + kHex + "\n \xff \n"), "dir/__toc");
    ASSERT_FALSE(not_utf8);
    // This error carries no line number, unlike the line errors: the encoding is judged for the
    // text as a whole, so even a line that would yield no entry can make the table fail.
    EXPECT_EQ(not_utf8.error(), NetError(NetError::Toc{"dir/__toc", TocError::NotUtf8{}}));

    auto bad_line = read_toc_file(packed("a|f"), "__toc");
    ASSERT_FALSE(bad_line);
    EXPECT_EQ(bad_line.error(), NetError(NetError::Toc{"__toc", TocError::Format{1}}));

    // Bytes that do not unpack fail before there is a line to parse, so the error is a Container
    // one rather than a Toc one. Only its name is compared, which leaves the exact cause open.
    auto damaged = read_toc_file("not a container", "__toc");
    ASSERT_FALSE(damaged);
    const auto* container = damaged.error().get_if<NetError::Container>();
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->name, "__toc");
}

TEST(FindCachedCopy, FirstListingThatHoldsTheNameExactly) {
    // For `a._x`, /two is passed over because `A._x` differs in case, and /three wins over /four
    // by coming first. The test creates none of these folders, so the answer must come from the
    // listed names and not from the disk.
    const std::vector<store::DirListing> listings{
        {"/one", {}}, {"/two", {"A._x", "b._x"}}, {"/three", {"a._x"}}, {"/four", {"a._x"}}};
    EXPECT_EQ(find_cached_copy(listings, "a._x"), std::filesystem::path("/three/a._x"));
    EXPECT_EQ(find_cached_copy(listings, "b._x"), std::filesystem::path("/two/b._x"));
    EXPECT_EQ(find_cached_copy(listings, "c._x"), std::nullopt);
    // The digest goes between the path and the final suffix, which keeps versions of one path
    // apart on the server.
    EXPECT_EQ(content_server_path("a/b.txt", *parse_md5_hex(kUpperHex)), "cdndata/a/b.txt." + kHex + ".nz");
}

// ------------------------------------------------------------------------------------------ ensure_file

class EnsureFileTest : public ::testing::Test {
  protected:
    // Runs after the members below are initialised, so the runtime, the server and the test
    // network are already there when the endpoint is built. The list holds this one mirror, which
    // tests reach as mirrors[0] to read its credit or mark it failed.
    EnsureFileTest() {
        auto endpoint =
            http::build_cdn_endpoint(rt.executor(), "cdn.drakensang.com", 4, tovrin_test::current_services());
        EXPECT_TRUE(endpoint);
        mirrors.push_back(std::make_shared<mirror::MirrorStat>(*endpoint));
        std::filesystem::create_directories(cache());
    }

    std::filesystem::path env_dir() const { return dir.path() / "stablebuild"; }
    std::filesystem::path cache() const { return env_dir() / "DSOClient"; }
    // Sits in the same temporary directory as cache(), hence normally on the same file system,
    // which a hard link between the two needs.
    std::filesystem::path other_cache() const { return dir.path() / "dailybuild" / "DSOClient"; }

    // `local` and `others` are lists of names handed to the call, so a test must also write the
    // files it lists if they are to be found. The counters are shared pointers: what a call adds
    // stays readable in the fixture after the sources have been moved away.
    CacheSources sources(std::set<std::string> local, std::vector<store::DirListing> others = {}) {
        CacheSources s;
        s.env_dir = env_dir();
        s.mirrors = mirrors;
        s.local_names = std::make_shared<const std::set<std::string>>(std::move(local));
        s.other_caches = std::make_shared<const std::vector<store::DirListing>>(std::move(others));
        s.bytes_done = bytes;
        s.linked = linked;
        return s;
    }

    // Runs one call to its end on the test thread. value() removes the layer added by block_on and
    // leaves the result of ensure_file itself, success or error, for the test to judge.
    Result<std::string> ensure(CacheSources s, const std::string& path, const Md5Digest& md5) {
        return block_on(rt.executor(), ensure_file(std::move(s), path, md5, services)).value();
    }

    // Members are destroyed in reverse order, so the runtime goes last and outlives what was built
    // on it. Likewise `net` needs `server`, and `services` needs `clock` and `fs`, to be declared
    // before it.
    Runtime rt{2};
    HttpsServer server;
    ScopedTestNetwork net{server};
    TempDir dir;
    FaultyFs fs;
    mirror::Mirrors mirrors;
    http::ByteCounter bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> linked = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<tovrin_test::ManualClock> clock = std::make_shared<tovrin_test::ManualClock>(true);
    const tovrin_net::services::Services services = tovrin_test::test_services(clock, fs);

    // These four members build on one another, and initialisation follows declaration order, so
    // they must stay in this order. The digest covers the packed bytes, and those same packed
    // bytes are what ensure_file returns.
    const std::string body = packed("some loose file");
    const Md5Digest md5 = md5_digest(body);
    const std::string name = store::flat_cache_name("data/file.txt", md5);
    const std::string url = "/" + content_server_path("data/file.txt", md5);
};

TEST_F(EnsureFileTest, AnIntactLocalCopyCostsNoRequest) {
    write_file(cache() / name, body);
    auto result = ensure(sources({name}), "data/file.txt", md5);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, body);
    // No reply is set up for the URL either: the listed file with the right digest is enough by
    // itself.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(linked->load(), 0u);
}

TEST_F(EnsureFileTest, ADamagedLocalCopyIsDownloadedAgainAndReplaced) {
    // The name is listed and the file exists, but its bytes do not match the digest, so being
    // listed is not enough to be used.
    write_file(cache() / name, "damaged");
    server.on(url, Reply::bytes(body));
    auto result = ensure(sources({name}), "data/file.txt", md5);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, body);
    EXPECT_EQ(read_file(cache() / name), body);
    EXPECT_EQ(server.count(url), 1u);
    // Counts the packed bytes as transferred, not the size of the text inside.
    EXPECT_EQ(bytes->load(), body.size());
    EXPECT_EQ(mirrors[0]->bytes.load(), body.size()); // the mirror is credited
}

TEST_F(EnsureFileTest, ACopyInAnotherCacheIsLinkedWithoutARequest) {
    write_file(other_cache() / name, body);
    // The first listing is empty, so the search has to go on to the second one.
    auto result =
        ensure(sources({}, {{dir.path() / "empty", {}}, {other_cache(), {name}}}), "data/file.txt", md5);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, body);
    EXPECT_EQ(linked->load(), 1u);
    EXPECT_TRUE(server.requests().empty());
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::stat((cache() / name).c_str(), &a), 0);
    ASSERT_EQ(::stat((other_cache() / name).c_str(), &b), 0);
    // Equal inode numbers on one file system mean one file under two names, which proves a hard
    // link; a copy would have the same bytes but its own inode.
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(EnsureFileTest, AnUnusableCopyInAnotherCacheMeansADownload) {
    // Serves both halves of the test, so the request count goes from 1 to 2.
    server.on(url, Reply::bytes(body));
    // Right bytes, but another user's file: a hard link would let that user change our cache.
    write_file(other_cache() / name, body);
    // Giving a file to another user takes root or the matching capability; without it the test
    // stops here.
    ASSERT_EQ(::chown((other_cache() / name).c_str(), 12345, 12345), 0);
    auto foreign = ensure(sources({}, {{other_cache(), {name}}}), "data/file.txt", md5);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(server.count(url), 1u);
    EXPECT_EQ(linked->load(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((cache() / name).c_str(), &st), 0);
    // The cached file belongs to this process's user, so it was written anew and is not the
    // foreign file under a second name.
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Our own file, but with the wrong bytes.
    std::filesystem::remove(cache() / name);
    // Removed rather than overwritten, because writing into the existing file would keep its
    // foreign owner, and this half needs a file of our own.
    std::filesystem::remove(other_cache() / name);
    write_file(other_cache() / name, "wrong");
    auto wrong = ensure(sources({}, {{other_cache(), {name}}}), "data/file.txt", md5);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(server.count(url), 2u);
    EXPECT_EQ(linked->load(), 0u);
    // The other cache is only read from: its bad copy is neither repaired nor deleted.
    EXPECT_EQ(read_file(other_cache() / name), "wrong");
}

TEST_F(EnsureFileTest, AFailedLinkIsTheResultAndNothingIsDownloaded) {
    write_file(other_cache() / name, body);
    // EXDEV is the error for a link across file systems. With writes failing as well (ENOSPC, disk
    // full), storing the bytes by copying cannot succeed either.
    fs.fail(FaultyFs::Op::HardLink, "", EXDEV);
    fs.fail(FaultyFs::Op::Write, "", ENOSPC);
    auto result = ensure(sources({}, {{other_cache(), {name}}}), "data/file.txt", md5);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<NetError::Io>()) << result.error().display();
    // The copy itself was good, so the trouble is in writing to our cache. That ends the call with
    // an I/O error, whereas an unusable copy leads to a download.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(linked->load(), 0u);
}

TEST_F(EnsureFileTest, FailuresOfTheDownloadAndTheWriteAreTheResult) {
    // Stale bytes under a listed name send the first two calls to the server, and give the write
    // failure something that it must leave intact.
    write_file(cache() / name, "stale");
    server.on(url, Reply::with_status(404));
    auto missing = ensure(sources({name}), "data/file.txt", md5);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<NetError::Status>());

    server.on(url, Reply::bytes(body));
    fs.fail(FaultyFs::Op::Write, "", ENOSPC);
    auto unwritten = ensure(sources({name}), "data/file.txt", md5);
    ASSERT_FALSE(unwritten);
    EXPECT_TRUE(unwritten.error().is<NetError::Io>());
    EXPECT_EQ(read_file(cache() / name), "stale"); // never half written

    // The sources hold the same mirror object, so the next call sees this flag.
    mirrors[0]->failed = true;
    auto no_mirror = ensure(sources({}), "data/file.txt", md5);
    ASSERT_FALSE(no_mirror);
    EXPECT_EQ(no_mirror.error().display(), "no content mirror is usable");
}

TEST_F(EnsureFileTest, ConcurrentCallsForOneFileShareOneDownload) {
    // The delay keeps the first download running while the second call arrives. Both calls are
    // spawned because ensure() would wait for the first to finish before starting the second.
    server.on(url, Reply::bytes(body).delayed(300ms));
    auto s = sources({});
    auto first = spawn(rt.executor(), ensure_file(s, "data/file.txt", md5, services));
    auto second = spawn(rt.executor(), ensure_file(s, "data/file.txt", md5, services));
    // Two layers come off here, one from block_on and one from join; what remains is the call's
    // own result.
    auto a = block_on(rt.executor(), first.join()).value().value();
    auto b = block_on(rt.executor(), second.join()).value().value();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, body);
    EXPECT_EQ(*b, body);
    EXPECT_EQ(server.count(url), 1u);
    // The shared download is counted once, although two callers received its bytes.
    EXPECT_EQ(bytes->load(), body.size());
}

TEST_F(EnsureFileTest, WhenTheDownloadingCallIsAbortedAWaitingOneTakesOver) {
    // The first request gets a reply that does not finish, the second a complete one, so success
    // is possible only through a second request.
    server.on_sequence(url, {Reply::bytes(body).hanging(), Reply::bytes(body)});
    auto s = sources({});
    auto first = spawn(rt.executor(), ensure_file(s, "data/file.txt", md5, services));
    // Waiting for the request to arrive makes sure that the first call is the one downloading
    // before the second is spawned.
    ASSERT_TRUE(eventually([&] { return server.count(url) == 1; }));
    auto second = spawn(rt.executor(), ensure_file(s, "data/file.txt", md5, services));
    // Gives the second call time to reach the point where it waits on the first, so that the abort
    // finds it there.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second.is_finished());
    first.abort();
    auto b = block_on(rt.executor(), second.join()).value().value();
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(*b, body);
    EXPECT_EQ(server.count(url), 2u);
    EXPECT_EQ(read_file(cache() / name), body);
}

TEST_F(EnsureFileTest, LoadTocFetchesAndParsesATable) {
    const std::string table = packed("a|f|" + kHex + "\nsub|d|" + kHex + "\n");
    // Taken over the packed table, as for loose files; load_toc fetches and caches a table by that
    // digest before parsing it.
    const Md5Digest table_md5 = md5_digest(table);
    server.on("/" + content_server_path("sub/__toc", table_md5), Reply::bytes(table));
    auto entries = block_on(rt.executor(), load_toc(sources({}), "sub/__toc", table_md5, services)).value();
    ASSERT_TRUE(entries) << entries.error().display();
    EXPECT_EQ(entries->size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(cache() / store::flat_cache_name("sub/__toc", table_md5)));

    const std::string broken = packed("a|f|" + kHex + "\nb|q|" + kHex + "\n");
    const Md5Digest broken_md5 = md5_digest(broken);
    server.on("/" + content_server_path("__toc", broken_md5), Reply::bytes(broken));
    auto failed = block_on(rt.executor(), load_toc(sources({}), "__toc", broken_md5, services)).value();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), NetError(NetError::Toc{"__toc", TocError::Kind{"q", 2}}));
    // A position of 0 means that the message starts with the table's name, followed by the line
    // error.
    EXPECT_EQ(failed.error().display().find("__toc: line 2: unknown entry kind"), 0u);
}

} // namespace
