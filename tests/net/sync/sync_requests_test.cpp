// What a sync asks of the mirrors: one request for a file its tables list twice, never more table loads at
// a time than the limit, and none for a damaged bundle that another cache holds intact.
#include "net/sync/sync.hpp"

#include "core/runtime/runtime.hpp"
#include "net/http/http.hpp"
#include "net/mirror/mirror.hpp"
#include "net/store/folders.hpp"
#include "net/store/formats.hpp"
#include "net/sync/toc.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/game_world.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"

#include "tests/support/test_services.hpp"
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

using namespace tovrin_net;
using namespace tovrin_net::sync;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
using tovrin_core::env::Environment;
using tovrin_test::GameWorld;
using tovrin_test::HttpsServer;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;
using tovrin_test::TempDir;
using tovrin_test::WorldFile;
using tovrin_test::WorldSpec;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kHost = "cdn1.drakensang.com";

// Wraps the text in the container format, because tables are served packed and their digests are
// taken over the packed bytes.
std::string packed(const std::string& text) {
    const auto bytes = store::pack_container(
        store::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return std::string(bytes.begin(), bytes.end());
}

// A table of contents as the mirrors serve it.
struct Table {
    std::string path;
    std::string served;
    // Must stay declared after served: members are initialised in declaration order, and the
    // digest is computed from served.
    Md5Digest md5;

    Table(std::string table_path, const std::string& text)
        : path(std::move(table_path)), served(packed(text)), md5(md5_digest(served)) {}

    // The request path is built from both the table path and its digest, so a table has to be
    // complete before it can be registered or listed.
    [[nodiscard]] std::string remote() const { return "/" + content_server_path(path, md5); }
    // A directory's line names the directory, not its table file, and carries the table's digest:
    // "bundles/required|d|" and then the digest.
    [[nodiscard]] std::string line(std::string_view dir) const {
        return std::string(dir) + "|d|" + md5_display(md5) + "\n";
    }
};

// Same layout as a directory's line, with the letter f and the digest of the file itself.
std::string file_line(const WorldFile& file) {
    return file.path + "|f|" + md5_display(file.md5) + "\n";
}

// Two names on one file system with the same inode number are hard links to one file, which tells
// a link from a copy with equal content. A failed stat is reported, and the zeroed struct then
// gives 0.
ino_t inode(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

class SyncRequestsTest : public ::testing::Test {
  protected:
    // The order matters: net is built from server, so server comes first. Destruction runs in
    // reverse, so the runtime is gone before the server its tasks talk to.
    HttpsServer server;
    ScopedTestNetwork net{server};
    Runtime rt{4};
    TempDir dir;
    const tovrin_net::services::Services services = tovrin_test::current_services();

    // `parallel` is the downloads per mirror; `connections` the most its endpoint opens to the mirror.
    std::shared_ptr<SyncRequest> request(Scope scope, const Md5Digest& root_key,
                                         Environment env = Environment::Production,
                                         std::uint64_t parallel = 1, std::size_t connections = 2) {
        auto endpoint = http::build_cdn_endpoint(rt.executor(), kHost, connections, services);
        EXPECT_TRUE(endpoint.has_value());
        // Requests for different environments share the same base folder within a test, which lets
        // one find the other's cache through other_caches.
        auto folders = store::env_folders(dir.path().string(), env, dir.path() / "tmp");
        auto r = std::make_shared<SyncRequest>();
        r->env_dir = folders.env_dir;
        r->other_caches = folders.other_caches;
        r->mirrors = {std::make_shared<mirror::MirrorStat>(*endpoint)};
        // The digest of the root table is where a sync starts; the root's lines lead to the other
        // tables, and those to the files.
        r->root_key = root_key;
        r->parallel = parallel;
        r->prune = true;
        r->scope = scope;
        return r;
    }

    std::expected<SyncReport, NetError>
    sync(std::shared_ptr<const SyncRequest> req,
         std::shared_ptr<SyncProgress> progress = std::make_shared<SyncProgress>()) {
        // Two layers of result come back: the outer one says whether the task ran to its end, the
        // inner one holds the report or the NetError that the test examines.
        auto joined = block_on(rt.executor(), sync_content(std::move(req), std::move(progress), services));
        EXPECT_TRUE(joined.has_value());
        return std::move(*joined);
    }

    void serve(const Table& table) { server.on(table.remote(), Reply::bytes(table.served)); }
    void serve(const WorldFile& file) { server.on(file.remote(), Reply::bytes(file.served)); }
};

TEST_F(SyncRequestsTest, EntriesListedTwiceMakeOneRequestEach) {
    WorldSpec spec;
    spec.required_bundles = 1;
    spec.optional_bundles = 1;
    spec.loose_dirs = 1;
    spec.loose_per_dir = 2;
    spec.covered_per_dir = 0;
    const GameWorld world(spec);
    const WorldFile& required = world.required_bundles().front();
    const WorldFile& optional = world.optional_bundles().front();
    const WorldFile& loose = world.loose_files().front();
    // Cuts at the last slash to get the directory: "x/y/z.dat" gives "x/y".
    const std::string loose_dir = loose.path.substr(0, loose.path.rfind('/'));

    // Every table lists its entry twice; the root lists every directory twice.
    const Table required_table("bundles/required/__toc", file_line(required) + file_line(required));
    const Table optional_table("bundles/optional/__toc", file_line(optional) + file_line(optional));
    const Table loose_table(loose_dir + "/__toc", file_line(loose) + file_line(loose));
    std::string root_text;
    for (int twice = 0; twice < 2; ++twice) {
        root_text += required_table.line("bundles/required") + optional_table.line("bundles/optional") +
                     loose_table.line(loose_dir);
    }
    // Built last, since its lines contain the digests of the three tables below it. Changing any
    // of those tables changes the root's digest as well.
    const Table root("__toc", root_text);
    for (const Table* table : {&root, &required_table, &optional_table, &loose_table}) {
        serve(*table);
    }
    for (const WorldFile* file : {&required, &optional, &loose}) {
        serve(*file);
    }

    const auto report = sync(request(Scope::Complete, root.md5));
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_TRUE(report->failures.empty());
    // Six file lines name three distinct files. The four tables are fetched too but do not count
    // as downloads.
    EXPECT_EQ(report->downloaded, 3u);
    std::map<std::string, std::size_t> per_path;
    for (const auto& r : server.requests()) {
        ++per_path[r.path];
    }
    // Comparing the whole map does two jobs: each of the seven paths was requested exactly once,
    // and no other path was requested at all.
    EXPECT_EQ(per_path, (std::map<std::string, std::size_t>{{root.remote(), 1},
                                                            {required_table.remote(), 1},
                                                            {optional_table.remote(), 1},
                                                            {loose_table.remote(), 1},
                                                            {required.remote(), 1},
                                                            {optional.remote(), 1},
                                                            {loose.remote(), 1}}));
}

// More directories than the table load limit, every table answering late, so that the loads pile up.
struct LateTables {
    std::vector<Table> tables;
    std::string root_text;

    LateTables(HttpsServer& server, std::size_t count, std::chrono::milliseconds delay) {
        for (std::size_t i = 0; i < count; ++i) {
            // The number is padded to three digits, so the directories run d000, d001 and so on,
            // each with a table path of its own.
            const std::string dir_path = fmt::format("res/d{:03}", i);
            tables.emplace_back(dir_path + "/__toc", "");
            root_text += tables.back().line(dir_path);
            server.on(tables.back().remote(), Reply::bytes(tables.back().served).delayed(delay));
        }
    }
};

// The most answers the server holds at once while `run` runs.
template <class F> std::size_t most_answers_during(const HttpsServer& server, F run) {
    // Both values are shared between the watching thread and the caller, hence the atomics.
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread watch([&] {
        while (!done.load()) {
            // Loading and then storing is enough here, as this thread alone writes the maximum.
            // Sampling about once a millisecond can miss a shorter peak, so the answers have to be
            // delayed for the result to mean much.
            most.store(std::max(most.load(), server.answers_in_progress()));
            std::this_thread::sleep_for(1ms);
        }
    });
    // Runs on the calling thread, so what it assigns is ready on return. The watcher is then
    // stopped and joined before the maximum is read.
    run();
    done.store(true);
    watch.join();
    return most.load();
}

TEST_F(SyncRequestsTest, TableLoadsNeverExceedTheirLimit) {
    // Both arguments are 1, as are the mirror count and the parallel value of the request below,
    // so this is the limit that sync works under.
    const std::size_t limit = table_load_limit(1, 1);
    ASSERT_EQ(limit, 64u);
    // 64 + 8 = 72 tables cannot all load at once, so the last 8 must wait for a free place. The
    // long delay keeps the first 64 answers open together, long enough for the watcher to see the
    // peak.
    const LateTables late(server, limit + 8, 2500ms);
    const Table root("__toc", late.root_text);
    serve(root);

    // The mirror's connections are not what holds the loads back here.
    std::expected<SyncReport, NetError> report;
    // 128 connections is more than the 72 tables need, which leaves the load limit as the only
    // bound being measured.
    const auto most = most_answers_during(
        server, [&] { report = sync(request(Scope::Full, root.md5, Environment::Production, 1, 128)); });
    ASSERT_TRUE(report.has_value()) << report.error().display();
    // The 72 tables and the root make 73 requests: the tables that had to wait were still loaded,
    // and none was asked for twice.
    EXPECT_EQ(server.requests().size(), late.tables.size() + 1);
    // The late answers held `limit` loads at once, and never one more.
    EXPECT_EQ(most, limit);
}

TEST_F(SyncRequestsTest, TableLoadsAndDownloadsShareTheMirrorsConnections) {
    WorldSpec spec;
    spec.required_bundles = 4;
    spec.optional_bundles = 4;
    spec.loose_dirs = 2;
    spec.loose_per_dir = 10;
    const GameWorld world(spec);
    // The world's own tables and files come from its handler, while the late tables and the new
    // root are registered one by one.
    server.otherwise(world.handler());
    // Seventy late tables besides the world's own: loads that would each take a connection of their own.
    const LateTables late(server, 70, 50ms);
    // This root replaces the world's own: it lists the late directories first and then the
    // world's, so one sync has to work through both sets.
    const Table root(
        "__toc", late.root_text + [&] {
            std::string lines;
            // The root table comes first; every other table is a directory's.
            for (std::size_t i = 1; i < world.tables().size(); ++i) {
                const WorldFile& table = world.tables()[i];
                // The table's file name is cut off because the line names the directory:
                // "x/y/__toc" becomes "x/y".
                lines += table.path.substr(0, table.path.rfind('/')) + "|d|" + md5_display(table.md5) + "\n";
            }
            return lines;
        }());
    serve(root);

    std::expected<SyncReport, NetError> report;
    // The connection cap is 3, far below the number of tables, so table loads and downloads have
    // to take turns on the same connections.
    const auto most = most_answers_during(
        server, [&] { report = sync(request(Scope::Complete, root.md5, Environment::Production, 3, 3)); });
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_TRUE(report->failures.empty());
    // Shows that real downloads took place beside the table loads; without them the two checks
    // below would say nothing about sharing.
    EXPECT_GT(report->downloaded, 20u);
    EXPECT_LE(most, 3u);
    // This counts connections over the whole sync, not at one moment, so it also demands reuse:
    // more than seventy requests must travel over at most three connections.
    EXPECT_LE(server.connections_accepted(), 3u);
}

TEST_F(SyncRequestsTest, ADamagedBundleIsReplacedFromAnotherCacheBeforeAnyDownload) {
    WorldSpec spec;
    spec.required_bundles = 3;
    spec.optional_bundles = 0;
    spec.loose_dirs = 1;
    spec.loose_per_dir = 1;
    const GameWorld world(spec);
    server.otherwise(world.handler());
    // Production has to be filled first, so that the second environment finds the bundles there
    // and links them.
    ASSERT_TRUE(sync(request(Scope::Required, world.root_key(), Environment::Production)).has_value());
    auto stablebuild = request(Scope::Required, world.root_key(), Environment::Stablebuild);
    ASSERT_TRUE(sync(stablebuild).has_value()); // linked from production's cache
    // Forgets the requests of the two syncs above, so the check at the end sees only what the
    // repair asks for.
    server.clear_requests();

    // The bundle is damaged in this cache only: a copy of its own, cut short inside its data.
    const WorldFile& bundle = world.required_bundles()[1];
    const stdfs::path damaged = stablebuild->env_dir / "DSOClient" / bundle.cache_name();
    const stdfs::path intact = dir.path() / "production" / "DSOClient" / bundle.cache_name();
    ASSERT_TRUE(stdfs::exists(intact));
    // The content is read before the name is removed, and cut by a single byte, so the file still
    // exists but is no longer whole.
    std::string cut = tovrin_test::read_file(damaged);
    cut.pop_back();
    // Removing the name first is essential. Both caches share one inode through the hard link, so
    // writing into the existing file would damage production's copy too and leave no intact one to
    // link from.
    stdfs::remove(damaged);
    tovrin_test::write_file(damaged, cut);

    // The same request object serves again, so the folders and the root key are the ones that
    // filled this cache.
    const auto report = sync(stablebuild);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    // No requests at all means that the tables were not fetched again either, not just that the
    // bundle was spared.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(report->downloaded, 0u);
    EXPECT_EQ(report->linked, 1u);
    // Of the three bundles, the damaged one counts as linked and the other two as cached: 3 - 1 =
    // 2.
    EXPECT_EQ(report->cached, world.required_bundles().size() - 1);
    // Equal inodes prove that the repair restored the link to production's file; a fresh copy
    // would have a number of its own.
    EXPECT_EQ(inode(damaged), inode(intact));
}

} // namespace
