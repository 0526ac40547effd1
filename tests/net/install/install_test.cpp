// The game manifest reader with each of its messages, archive names and paths, and the client install
// against a local HTTPS mirror: downloads unpacked beside their archives, nothing fetched when current,
// links from another cache, files in use moved aside, and failures.
#include "net/install/install.hpp"

#include "core/log/log.hpp"
#include "net/store/formats.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"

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

const std::string kHex = "00112233445566778899aabbccddeeff";

std::string file_element(std::string_view name, std::string_view md5 = kHex, std::string_view size = "10") {
    return "<File name=\"" + std::string(name) + "\" size=\"" + std::string(size) + "\" md5=\"" +
           std::string(md5) + "\"/>";
}

std::string manifest(std::string_view children) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<GameManifest version=\"3\">" +
           std::string(children) + "</GameManifest>";
}

const std::string kClient = file_element("app64.n3app.nz2");
const std::string kDeploy = "<DeployInfo deploySize=\"1000\" requiredSize=\"400\"/>";

// ---------------------------------------------------------------------------------------------- manifest

TEST(ReadManifest, ReadsFilesAndTotals) {
    auto m = read_manifest(
        manifest(kDeploy + file_element("app64.n3app.nz2", "00112233445566778899AABBCCDDEEFF", "77") +
                 file_element("lib64.dll.nz2", kHex, "18446744073709551615")));
    ASSERT_TRUE(m) << m.error().display();
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files[0], (ClientFile{"app64.n3app.nz2", 77, *parse_md5_hex(kHex)}));
    EXPECT_EQ(m->files[1].size, UINT64_MAX);
    EXPECT_EQ(m->deploy_size, 1000u);
    EXPECT_EQ(m->required_size, 400u);

    auto without = read_manifest(manifest(kClient));
    ASSERT_TRUE(without);
    EXPECT_EQ(without->deploy_size, 0u);
    EXPECT_EQ(without->required_size, 0u);
}

TEST(ReadManifest, AcceptsOtherElementsAroundOneRunOfFiles) {
    for (const auto& children :
         {kDeploy + kClient + kClient, kClient + kDeploy, "<Other/>" + kClient + "<Other/>",
          "<Other a=\"1\">text</Other>" + kDeploy + kClient + "<!-- note -->" + kClient}) {
        auto m = read_manifest(manifest(children));
        EXPECT_TRUE(m) << children << ": " << m.error().display();
    }
}

TEST(ReadManifest, EveryMessageOfTheReaderAndTheChecks) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {manifest(kClient + kDeploy + kClient), "gamemanifest.xml: duplicate field `File`"},
        {manifest(kClient + "<Other/>" + kClient), "gamemanifest.xml: duplicate field `File`"},
        {manifest(kDeploy + kClient + kDeploy), "gamemanifest.xml: duplicate field `DeployInfo`"},
        {manifest("<File size=\"1\" md5=\"" + kHex + "\"/>"), "gamemanifest.xml: missing field `@name`"},
        {manifest("<File name=\"a.nz2\" md5=\"" + kHex + "\"/>"), "gamemanifest.xml: missing field `@size`"},
        {manifest("<File name=\"a.nz2\" size=\"1\"/>"), "gamemanifest.xml: missing field `@md5`"},
        {manifest("<File name=\"a.nz2\" name=\"b.nz2\" size=\"1\" md5=\"" + kHex + "\"/>"),
         "gamemanifest.xml: duplicate field `@name`"},
        {manifest("<DeployInfo deploySize=\"1\"/>" + kClient),
         "gamemanifest.xml: missing field `@requiredSize`"},
        {manifest("<DeployInfo requiredSize=\"1\"/>" + kClient),
         "gamemanifest.xml: missing field `@deploySize`"},
        {manifest(kDeploy), "gamemanifest.xml lists no app64.n3app.nz2"},
        {manifest(file_element("App64.n3app.nz2")), "gamemanifest.xml lists no app64.n3app.nz2"},
        {manifest(""), "gamemanifest.xml lists no app64.n3app.nz2"},
        {manifest(file_element("a/b.nz2") + kClient), "gamemanifest.xml: unsafe archive name \"a/b.nz2\""},
        {manifest(kClient + file_element(".app.nz2")), "gamemanifest.xml: unsafe archive name \".app.nz2\""},
        {manifest(kClient + file_element(".nz2")), "gamemanifest.xml: unsafe archive name \".nz2\""},
        {manifest(kClient + file_element("app64.n3app.nz2 ")),
         "gamemanifest.xml: unsafe archive name \"app64.n3app.nz2 \""},
        {manifest(kClient + file_element("a.nz2&#9;")), "gamemanifest.xml: unsafe archive name \"a.nz2\\t\""},
        {manifest(file_element("app64.n3app.nz2", kHex.substr(1))),
         "gamemanifest.xml: not an MD5 digest (32 hex digits): \"" + kHex.substr(1) + "\""},
        // The first failing file decides: its name is checked before its digest.
        {manifest(file_element("a b.nz2", "x") + file_element("c.nz2", "y")),
         "gamemanifest.xml: unsafe archive name \"a b.nz2\""},
    };
    for (const auto& [text, message] : cases) {
        auto m = read_manifest(text);
        ASSERT_FALSE(m) << text;
        ASSERT_TRUE(m.error().is<NetError::Manifest>()) << text;
        EXPECT_EQ(m.error().display(), message) << text;
    }
}

TEST(ReadManifest, ReaderFailuresAreXmlErrors) {
    for (const auto& text : {std::string("<GameManifest><File></GameManifest>"), std::string(""),
                             manifest(file_element("app64.n3app.nz2", kHex, "12x")),
                             manifest(file_element("app64.n3app.nz2", kHex, "-1")),
                             manifest(file_element("app64.n3app.nz2", kHex, "18446744073709551616")),
                             manifest(file_element("app64.n3app.nz2", kHex, ""))}) {
        auto m = read_manifest(text);
        ASSERT_FALSE(m) << text;
        const auto* manifest_error = m.error().get_if<NetError::Manifest>();
        ASSERT_NE(manifest_error, nullptr);
        EXPECT_TRUE(manifest_error->error.is<ManifestError::Xml>()) << text;
        EXPECT_EQ(m.error().display().rfind("gamemanifest.xml: ", 0), 0u);
    }
}

TEST(ArchiveNames, SafeNamesLocalNamesPathsAndWhatIsInstalled) {
    EXPECT_TRUE(is_safe_archive_name("a.nz2"));
    EXPECT_TRUE(is_safe_archive_name("A-b_c.9.nz2"));
    for (const auto* bad :
         {".nz2", "a.nz", "a.NZ2", "a/b.nz2", "a\\b.nz2", ".a.nz2", "a b.nz2", "\xC3\xA4.nz2"}) {
        EXPECT_FALSE(is_safe_archive_name(bad)) << bad;
    }
    const ClientFile client{"app64.n3app.nz2", 1, *parse_md5_hex("00112233445566778899AABBCCDDEEFF")};
    EXPECT_EQ(applet_path(client), "applet/app64.n3app.00112233445566778899aabbccddeeff.nz2");

    const std::vector<std::tuple<std::string, std::string, bool>> names{
        {"app.n3app.nz2", "dro_client.exe", false}, {"app64.n3app.nz2", "dro_client64.exe", true},
        {"d3dx64.dll.nz2", "d3dx64.dll", true},     {"tool64.exe.nz2", "tool64.exe", true},
        {"data.pak.nz2", "data.pak", false},        {"x64.DLL.nz2", "x64.DLL", false},
    };
    for (const auto& [archive, local, installed] : names) {
        EXPECT_EQ(client_local_name(archive), local);
        EXPECT_EQ(is_installed(archive), installed) << archive;
    }

    const Md5Digest d = *parse_md5_hex(kHex);
    EXPECT_EQ(speed_test_path({}), std::nullopt);
    EXPECT_EQ(speed_test_path({{"a.nz2", 5, d}, {"b.nz2", 9, d}, {"c.nz2", 9, d}, {"e.nz2", 1, d}}),
              "applet/c." + kHex + ".nz2");
}

// ------------------------------------------------------------------------------------------------ install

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

struct Archive {
    ClientFile file;
    std::string unpacked;
    std::string packed;
};

class InstallTest : public ::testing::Test {
  protected:
    InstallTest() {
        auto endpoint =
            http::build_cdn_endpoint(rt.executor(), "cdn.drakensang.com", 4, tovrin_test::current_services());
        EXPECT_TRUE(endpoint);
        mirrors.push_back(std::make_shared<mirror::MirrorStat>(*endpoint));
        folders.env_dir = dir.path() / "stablebuild";
        folders.other_caches = {dir.path() / "bigfeature" / "DSOClient",
                                dir.path() / "dailybuild" / "DSOClient"};
        context.clock = std::make_shared<ManualClock>(true);
        context.fs = &fs;
    }

    Archive archive(const std::string& name, int seed, std::size_t size = 50000) {
        Archive a;
        a.unpacked = client_bytes(seed, size);
        a.packed = nz2_of(a.unpacked);
        a.file = ClientFile{name, a.packed.size(), md5_digest(a.packed)};
        return a;
    }

    void serve(const Archive& a) { server.on("/" + applet_path(a.file), Reply::bytes(a.packed)); }

    Result<> install(const std::vector<Archive>& archives) {
        std::vector<ClientFile> files;
        for (const auto& a : archives) {
            files.push_back(a.file);
        }
        return block_on(rt.executor(), install_client(mirrors, folders, files, bytes, context)).value();
    }

    std::filesystem::path dl() const { return folders.env_dir / "DSOClient" / "dlcache"; }

    std::size_t applet_requests() const {
        const auto all = server.requests();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const RecordedRequest& r) {
            return r.path.rfind("/applet/", 0) == 0;
        }));
    }

    Runtime rt{2};
    HttpsServer server{HttpsServer::Options{true, 8}};
    ScopedTestNetwork net{server};
    TempDir dir;
    FaultyFs fs;
    mirror::Mirrors mirrors;
    store::EnvFolders folders;
    InstallContext context;
    http::ByteCounter bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(InstallTest, ClientFilesLandDecodedBesideTheirArchivesAndASecondInstallFetchesNothing) {
    tlog::ScopedCapture capture;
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
    EXPECT_EQ(applet_requests(), 1u);
    EXPECT_EQ(read_file(dl() / "dro_client64.exe"), client.unpacked);
}

TEST_F(InstallTest, AnotherCachesCopyOfTheSameVersionIsLinkedWithoutARequest) {
    tlog::ScopedCapture capture;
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
    ASSERT_EQ(::chown((other_dl / "dro_client64.exe").c_str(), 12345, 12345), 0);
    auto result = install({client});
    ASSERT_TRUE(result);
    EXPECT_EQ(applet_requests(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dl() / "dro_client64.exe").c_str(), &st), 0);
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
    EXPECT_EQ(read_file(dl() / "dro_client64.exe.0.tovrin-old"), old_client.unpacked);

    // The game has exited: the next install cleans up and fetches nothing.
    fs.clear_faults();
    server.clear_requests();
    ASSERT_TRUE(install({new_client}));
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
    EXPECT_EQ(server.count("/" + applet_path(library.file)), 1u + 3u);
}

TEST_F(InstallTest, AnArchiveThatDoesNotDecodeIsAContainerError) {
    const std::string garbage = "_2ZN this is no LZMA stream at all";
    const ClientFile file{"app64.n3app.nz2", garbage.size(), md5_digest(garbage)};
    server.on("/" + applet_path(file), Reply::bytes(garbage));
    auto result = block_on(rt.executor(), install_client(mirrors, folders, {file}, bytes, context)).value();
    ASSERT_FALSE(result);
    const auto* container = result.error().get_if<NetError::Container>();
    ASSERT_NE(container, nullptr) << result.error().display();
    EXPECT_EQ(container->name, "app64.n3app.nz2");
    EXPECT_FALSE(std::filesystem::exists(dl() / "dro_client64.exe"));
}

TEST_F(InstallTest, AClientFolderThatCannotBeMadeIsAnIoError) {
    fs.fail(FaultyFs::Op::CreateDirs, "dlcache", EIO);
    auto result = install({archive("app64.n3app.nz2", 1)});
    ASSERT_FALSE(result);
    const auto* io = result.error().get_if<NetError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->path, dl());
}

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
        const std::string packed = archives.back().packed;
        server.on("/" + applet_path(archives.back().file), [in_flight, most, packed](const RecordedRequest&) {
            const int now = ++*in_flight;
            int seen = most->load();
            while (now > seen && !most->compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(150ms);
            --*in_flight;
            return Reply::bytes(packed);
        });
    }
    auto result = install(archives);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(applet_requests(), 7u);
    EXPECT_LE(most->load(), 4);
    EXPECT_GE(most->load(), 2);
}

} // namespace
