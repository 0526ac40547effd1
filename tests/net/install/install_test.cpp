// The client install against a local HTTPS mirror: downloads unpacked beside their archives, nothing fetched
// when current, links from another cache, files in use moved aside, and failures.
#include "net/install/install.hpp"

#include "core/log/log.hpp"
#include "net/store/formats.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watching_fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

using namespace tovrin_net;
using namespace tovrin_net::install;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
namespace tlog = tovrin_core::log;
using tovrin_test::FaultyFs;
using tovrin_test::HttpsServer;
using tovrin_test::read_file;
using tovrin_test::RecordedRequest;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;
using tovrin_test::TempDir;
using tovrin_test::write_file;

namespace {

// A xorshift generator: the same seed and size give the same bytes, and another seed stands for
// another version of the file. The state must not be zero, since shifts and xors would keep it
// zero; the added constant prevents that for the small seeds used here.
std::string client_bytes(int seed, std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Calls and jumps (0xE8, 0xE9) now and then, so the branch filter has work to do.
        out[i] = static_cast<char>(i % 97 == 0 ? 0xE8 : (x % 7 == 0 ? 0 : x & 0xFF));
    }
    return out;
}

std::string nz2_of(const std::string& bytes) {
    auto packed = store::encode_nz2({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(packed);
    return std::string(packed->begin(), packed->end());
}

// One client file in both forms. The size and digest in file describe the packed bytes, which are
// what the mirror sends.
struct Archive {
    ClientFile file;
    std::string unpacked;
    std::string packed;
};

class InstallTest : public ::testing::Test {
  protected:
    // The members below are already built when this body runs, so the endpoint is made with the
    // test network in place. There is one mirror, so retries all count against it. The order of
    // other_caches matters to the link test, which puts a stale copy in the first. Pointing the
    // services at fs lets a test inject file errors.
    InstallTest() {
        auto endpoint =
            http::build_cdn_endpoint(rt.executor(), "cdn.drakensang.com", 4, tovrin_test::current_services());
        EXPECT_TRUE(endpoint);
        mirrors.push_back(std::make_shared<mirror::MirrorStat>(*endpoint));
        folders.env_dir = dir.path() / "stablebuild";
        folders.other_caches = {dir.path() / "bigfeature" / "DSOClient",
                                dir.path() / "dailybuild" / "DSOClient"};
        context.clock = std::make_shared<tovrin_test::ManualClock>(true);
        context.fs = &fs;
    }

    Archive archive(const std::string& name, int seed, std::size_t size = 50000) {
        Archive a;
        a.unpacked = client_bytes(seed, size);
        a.packed = nz2_of(a.unpacked);
        a.file = ClientFile{name, a.packed.size(), md5_digest(a.packed)};
        return a;
    }

    // applet_path holds the digest, so two versions of one archive name get separate paths and can
    // be served side by side.
    void serve(const Archive& a) { server.on("/" + applet_path(a.file), Reply::bytes(a.packed)); }

    // Blocks until the install has answered. The byte counter is shared by the calls within a test
    // and is not reset between them.
    Result<> install(const std::vector<Archive>& archives) {
        std::vector<ClientFile> files;
        for (const auto& a : archives) {
            files.push_back(a.file);
        }
        return block_on(rt.executor(), install_client(mirrors, folders, files, bytes, context)).value();
    }

    std::filesystem::path dl() const { return folders.env_dir / "DSOClient" / "dlcache"; }

    // rfind with position 0 is a prefix test. The count runs from the last clear_requests().
    std::size_t applet_requests() const {
        const auto all = server.requests();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const RecordedRequest& r) {
            return r.path.rfind("/applet/", 0) == 0;
        }));
    }

    // Order matters: net needs the server, and since members are destroyed backwards, the mirrors
    // built on the executor go before the runtime, and the services go before the fs they point
    // to.
    Runtime rt{2};
    HttpsServer server{HttpsServer::Options{true, 8}};
    ScopedTestNetwork net{server};
    TempDir dir;
    FaultyFs fs;
    mirror::Mirrors mirrors;
    store::EnvFolders folders;
    tovrin_net::services::Services context = tovrin_net::services::system_services();
    http::ByteCounter bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Four archives are offered but two are installed: the 32-bit client and the pak are passed over
// without a request. The three installs share one folder, so each starts from what the one before
// left.
TEST_F(InstallTest, ClientFilesLandDecodedBesideTheirArchivesAndASecondInstallFetchesNothing) {
    tovrin_test::ScopedCapture capture;
    const auto client = archive("app64.n3app.nz2", 1);
    const auto client32 = archive("app.n3app.nz2", 2);
    const auto library = archive("d3dx64.dll.nz2", 3);
    const auto data = archive("data.pak.nz2", 4);
    for (const auto* a : {&client, &client32, &library, &data}) {
        serve(*a);
    }
    auto first = install({client, client32, library, data});
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(read_file(dl() / "dro_client64.exe"), client.unpacked);
    EXPECT_EQ(read_file(dl() / "app64.n3app.nz2"), client.packed);
    EXPECT_EQ(read_file(dl() / "d3dx64.dll"), library.unpacked);
    EXPECT_EQ(read_file(dl() / "d3dx64.dll.nz2"), library.packed);
    EXPECT_FALSE(std::filesystem::exists(dl() / "dro_client.exe"));
    EXPECT_FALSE(std::filesystem::exists(dl() / "data.pak"));
    EXPECT_EQ(applet_requests(), 2u);
    EXPECT_EQ(bytes->load(), client.packed.size() + library.packed.size());
    std::vector<std::string> installed;
    for (const auto& e : capture.sink().with_message("client file installed")) {
        EXPECT_EQ(e.level, tlog::Level::Info);
        EXPECT_EQ(e.target, "tovrin_net::install");
        installed.push_back(*e.field("archive"));
    }
    // Files are installed side by side, so their log order is not fixed.
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(installed, (std::vector<std::string>{"app64.n3app.nz2", "d3dx64.dll.nz2"}));

    capture.sink().clear();
    server.clear_requests();
    auto second = install({client, client32, library, data});
    ASSERT_TRUE(second);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_TRUE(capture.events().empty());

    // Only the unpacked file deleted: fetched again (no other cache has it).
    std::filesystem::remove(dl() / "dro_client64.exe");
    auto third = install({client, library});
    ASSERT_TRUE(third);
    // The library is still current, so the one request is for the client: an archive without its
    // unpacked file does not count as installed.
    EXPECT_EQ(applet_requests(), 1u);
    EXPECT_EQ(read_file(dl() / "dro_client64.exe"), client.unpacked);
}

// Nothing is served here, so an install that tried to download would fail.
TEST_F(InstallTest, AnotherCachesCopyOfTheSameVersionIsLinkedWithoutARequest) {
    tovrin_test::ScopedCapture capture;
    const auto client = archive("app64.n3app.nz2", 1);
    const auto other_dl = dir.path() / "dailybuild" / "DSOClient" / "dlcache";
    write_file(other_dl / "app64.n3app.nz2", client.packed);
    write_file(other_dl / "dro_client64.exe", client.unpacked);
    // The first other cache holds an older version: passed over.
    write_file(dir.path() / "bigfeature" / "DSOClient" / "dlcache" / "app64.n3app.nz2", "older");
    write_file(dir.path() / "bigfeature" / "DSOClient" / "dlcache" / "dro_client64.exe", "older");
    auto result = install({client});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(server.requests().size(), 0u);
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::stat((dl() / "dro_client64.exe").c_str(), &a), 0);
    ASSERT_EQ(::stat((other_dl / "dro_client64.exe").c_str(), &b), 0);
    // Equal inode numbers show a hard link, not a copy with equal bytes.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(read_file(dl() / "app64.n3app.nz2"), client.packed);
    const auto linked = capture.sink().with_message("client file linked");
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(*linked[0].field("archive"), "app64.n3app.nz2");
}

TEST_F(InstallTest, AnotherUsersCopyIsNotLinked) {
    const auto client = archive("app64.n3app.nz2", 1);
    serve(client);
    const auto other_dl = dir.path() / "dailybuild" / "DSOClient" / "dlcache";
    write_file(other_dl / "app64.n3app.nz2", client.packed);
    write_file(other_dl / "dro_client64.exe", client.unpacked);
    // Giving a file away needs root rights, and the test stops here without them. Just the
    // unpacked file changes owner; its archive still matches, yet the pair is not used.
    ASSERT_EQ(::chown((other_dl / "dro_client64.exe").c_str(), 12345, 12345), 0);
    auto result = install({client});
    ASSERT_TRUE(result);
    EXPECT_EQ(applet_requests(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dl() / "dro_client64.exe").c_str(), &st), 0);
    // A link would have kept the other owner, so our own uid shows a newly written file.
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(InstallTest, AClientFileInUseIsMovedAsideAndRemovedByTheNextInstall) {
    const auto old_client = archive("app64.n3app.nz2", 1);
    serve(old_client);
    ASSERT_TRUE(install({old_client}));

    const auto new_client = archive("app64.n3app.nz2", 9);
    serve(new_client);
    // The running game holds the old file: it cannot be deleted.
    fs.fail(FaultyFs::Op::RemoveFile, "dro_client64.exe", ETXTBSY);
    auto update = install({new_client});
    ASSERT_TRUE(update) << update.error().display();
    EXPECT_EQ(read_file(dl() / "dro_client64.exe"), new_client.unpacked);
    // The old file can be renamed although it cannot be deleted, so its bytes live on under a
    // numbered name and the proper name is free for the new version.
    EXPECT_EQ(read_file(dl() / "dro_client64.exe.0.tovrin-old"), old_client.unpacked);

    // The game has exited: the next install cleans up and fetches nothing.
    fs.clear_faults();
    server.clear_requests();
    ASSERT_TRUE(install({new_client}));
    // The cleanup happens although the client is current, so it does not depend on a download.
    EXPECT_FALSE(std::filesystem::exists(dl() / "dro_client64.exe.0.tovrin-old"));
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(InstallTest, OneFailingArchiveFailsTheInstall) {
    const auto client = archive("app64.n3app.nz2", 1);
    const auto library = archive("d3dx64.dll.nz2", 3);
    serve(client); // the library is missing on the mirror: 404
    auto missing = install({client, library});
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().is<NetError::Status>()) << missing.error().display();
    EXPECT_EQ(missing.error().get_if<NetError::Status>()->status, 404);

    // A digest that never matches: every attempt on every mirror fails.
    server.on("/" + applet_path(library.file), Reply::bytes("something else"));
    auto mismatch = install({library});
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().is<NetError::Md5Mismatch>());
    // The count spans both installs: one request answered with 404, which was not tried again, and
    // three for the wrong digest.
    EXPECT_EQ(server.count("/" + applet_path(library.file)), 1u + 3u);
}

TEST_F(InstallTest, AFailedInstallAnswersOnlyAfterTheFileItWasStoringIsWritten) {
    // Static: without the wait, the abandoned write would outlive the test and its file system.
    static tovrin_test::WatchingFs slow_fs;
    slow_fs.write_delay = 300ms;
    // The file system is static, so a repeated run in one process finds old counts. The checks
    // therefore use differences.
    const int started_before = slow_fs.writes_started.load();
    const int ended_before = slow_fs.writes_ended.load();
    const auto client = archive("app64.n3app.nz2", 1);
    const auto library = archive("d3dx64.dll.nz2", 3);
    serve(client);
    // The library is missing, and says so only once the client file is being written.
    server.on("/" + applet_path(library.file), [&](const RecordedRequest&) {
        (void)tovrin_test::eventually([&] { return slow_fs.writes_started.load() > started_before; });
        // The result of the wait is ignored: had no write begun, the check on writes_started below
        // would fail and show it.
        return Reply::with_status(404, "not found");
    });
    auto services = context;
    services.fs = &slow_fs;
    auto result = block_on(rt.executor(),
                           install_client(mirrors, folders, {client.file, library.file}, bytes, services))
                      .value();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<NetError::Status>()) << result.error().display();
    // Every write the install began has ended by the time it answered.
    EXPECT_GT(slow_fs.writes_started.load(), started_before);
    // Equal differences mean no write is still running: if one was begun, one has ended, even
    // though the 404 was sent while it was under way.
    EXPECT_EQ(slow_fs.writes_ended.load() - ended_before, slow_fs.writes_started.load() - started_before);
}

TEST_F(InstallTest, AnArchiveThatDoesNotDecodeIsAContainerError) {
    const std::string garbage = "_2ZN this is no LZMA stream at all";
    // Size and digest are those of the garbage, so the download passes its check and the failure
    // comes from decoding.
    const ClientFile file{"app64.n3app.nz2", garbage.size(), md5_digest(garbage)};
    server.on("/" + applet_path(file), Reply::bytes(garbage));
    auto result = block_on(rt.executor(), install_client(mirrors, folders, {file}, bytes, context)).value();
    ASSERT_FALSE(result);
    const auto* container = result.error().get_if<NetError::Container>();
    ASSERT_NE(container, nullptr) << result.error().display();
    EXPECT_EQ(container->name, "app64.n3app.nz2");
    EXPECT_FALSE(std::filesystem::exists(dl() / "dro_client64.exe"));
}

// The archive is not served either, so an Io error instead of a 404 shows that the folder's
// failure decides.
TEST_F(InstallTest, AClientFolderThatCannotBeMadeIsAnIoError) {
    fs.fail(FaultyFs::Op::CreateDirs, "dlcache", EIO);
    auto result = install({archive("app64.n3app.nz2", 1)});
    ASSERT_FALSE(result);
    const auto* io = result.error().get_if<NetError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->path, dl());
}

// Two jobs for one entry would download it twice and write the same file at the same time.
TEST_F(InstallTest, RepeatedEntriesMakeOneJob) {
    const auto client = archive("app64.n3app.nz2", 1);
    serve(client);
    auto result = install({client, client});
    ASSERT_TRUE(result);
    EXPECT_EQ(applet_requests(), 1u);
}

TEST_F(InstallTest, AtMostFourFilesAtOnce) {
    std::vector<Archive> archives;
    auto in_flight = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 7; ++i) {
        archives.push_back(
            archive(i == 0 ? "app64.n3app.nz2" : "lib" + std::to_string(i) + "64.dll.nz2", i, 2000));
        // A copy, since the vector moves its elements as it grows.
        const std::string packed = archives.back().packed;
        server.on("/" + applet_path(archives.back().file), [in_flight, most, packed](const RecordedRequest&) {
            const int now = ++*in_flight;
            int seen = most->load();
            // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
            // once this value is stored or another thread has stored one at least as high: with
            // now 3 and seen 2 it tries to store 3, and stops if it then reads 4.
            while (now > seen && !most->compare_exchange_weak(seen, now)) {
            }
            // Holds each request open long enough for others to overlap it.
            std::this_thread::sleep_for(150ms);
            // Lowered before the reply goes out, so a request that starts because this one ended
            // is not counted on top of it.
            --*in_flight;
            return Reply::bytes(packed);
        });
    }
    auto result = install(archives);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(applet_requests(), 7u);
    EXPECT_LE(most->load(), 4);
    // The lower bound catches an install that works one file at a time, which the limit of four
    // alone would let pass.
    EXPECT_GE(most->load(), 2);
}

} // namespace
