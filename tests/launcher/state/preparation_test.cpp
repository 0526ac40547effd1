/*
 * Runs content preparations against a test portal and mirror and judges them by the events they
 * send, the files they leave in the cache and the `preparation` record in the state. A test calls
 * restart_preparation, which hands the work to a task and returns while that work is still going
 * on, then polls the recorded "prep" events until the last one says "ready" or "failed". Events
 * pile up over a whole test, so a second run has to be awaited from a count taken earlier. The
 * `preparation` record is read under preparation_mutex.
 */
#include "core/log/log.hpp"
#include "launcher/state/clients.hpp"
#include "launcher/state/preparation.hpp"
#include "net/store/folders.hpp"
#include "tests/launcher/state/state_fixture.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/content_portal.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

namespace stdfs = std::filesystem;
using namespace tovrin_launcher::state;
using Json = nlohmann::ordered_json;
using tovrin_core::scope::Scope;
using tovrin_test::eventually;

// The tests index into this world with required_bundles().at(0), loose_files().at(0) to at(2) and
// tables().at(1), so a smaller world must still hold those entries.
const tovrin_test::WorldSpec kSmallWorld{.required_bundles = 2,
                                         .optional_bundles = 3,
                                         .files_per_bundle = 2,
                                         .loose_dirs = 1,
                                         .loose_per_dir = 6,
                                         .covered_per_dir = 1};

class PreparationTest : public ::testing::Test {
  protected:
    // The scope is set before a test can start a preparation, and it has to match the
    // Scope::Complete that the cache comparisons pass to cache_names.
    PreparationTest() {
        std::lock_guard lock(f.state->settings_mutex);
        f.state->settings.scope = Scope::Complete;
    }

    // The list grows across restarts, so a size taken from one call marks where the events of a
    // later run begin.
    [[nodiscard]] std::vector<Json> preps() const { return f.events.of("prep"); }

    // Waits until a "prep" after the first `from` ones ends the preparation (ready or failed); its stage.
    std::string wait_for_end(std::size_t from = 0) {
        std::string stage;
        const bool ended = eventually(
            [&] {
                const auto all = preps();
                // The size check also keeps back() off an empty list. With `from` at 7, the
                // seventh event, an old "ready", leaves the stage empty and the wait going until
                // an eighth arrives.
                stage = all.size() <= from ? "" : all.back()["stage"].get<std::string>();
                return stage == "ready" || stage == "failed";
            },
            std::chrono::seconds(120));
        // ASSERT_TRUE cannot be used in a function that returns a value. After a timeout the
        // caller gets the last stage seen, and its own comparison then fails.
        EXPECT_TRUE(ended) << "last stage: " << stage;
        return stage;
    }

    [[nodiscard]] stdfs::path cache() const { return f.home / "content" / "production" / "DSOClient"; }

    // Declared before `f`, whose initializer calls content.services(). Destruction runs the other
    // way round, so the state goes away while the servers it talks to still exist.
    tovrin_test::ContentPortal content{kSmallWorld};
    tovrin_test::StateFixture f{[this] { return content.services(); }};
};

// Plays and commands restart the preparation from tasks of the runtime: the new task must not start on
// the caller's stack while the caller still holds the preparation mutex.
TEST_F(PreparationTest, ARestartFromATaskOfTheRuntimeStartsTheNewPreparationAfterwards) {
    // The captured `this` lives in the closure and not in the coroutine frame, so the closure
    // itself is moved into block_on instead of being called here as a temporary.
    auto restart = [this]() -> tovrin_core::runtime::Task<void> {
        restart_preparation(f.state);
        co_return;
    };
    ASSERT_TRUE(tovrin_core::runtime::block_on(f.executor(), std::move(restart)));
    EXPECT_EQ(wait_for_end(), "ready");
    EXPECT_EQ(preps().front()["stage"], "connecting");
}

TEST_F(PreparationTest, PreparesTheContentAndReportsEveryStage) {
    // Before any restart the state already reports "connecting" for production, so a page that
    // asks early gets a valid answer.
    EXPECT_EQ(prep_snapshot(*f.state),
              tovrin_launcher::dto::Prep::connecting(tovrin_core::env::Environment::Production));
    // Capturing starts before the restart, so the log of a failed run is complete when the loop
    // below prints it.
    tovrin_test::ScopedCapture capture;
    restart_preparation(f.state);
    const auto end = wait_for_end();
    if (end != "ready") {
        for (const auto& e : capture.events()) {
            std::string line = e.target + ": " + e.message;
            for (const auto& field : e.fields) {
                line += " " + field.name + "=" + field.value;
            }
            ADD_FAILURE() << line;
        }
    }
    ASSERT_EQ(end, "ready") << preps().back().dump();

    const auto all = preps();
    std::vector<std::string> stages;
    for (const auto& p : all) {
        stages.push_back(p["stage"].get<std::string>());
        EXPECT_EQ(p["env"], "production");
        EXPECT_TRUE(p["error"].is_null());
    }
    // Guards the fixed indexes below: the shortest valid run is connecting, installing, ready.
    ASSERT_GE(stages.size(), 3u);
    EXPECT_EQ(stages[0], "connecting");
    EXPECT_EQ(stages[1], "installing");
    EXPECT_EQ(stages.back(), "ready");
    // The sync's stages in their order, each at most once, between the two.
    const std::vector<std::string> order{"indexing", "required", "optional", "loose", "ready"};
    // `at` is the first place in `order` still allowed. After "indexing" it is 1; "loose" may
    // follow directly and moves it to 4, but a second "indexing" is then searched for from 4 on
    // and not found. The first two stages and the last are checked above, so the loop leaves them
    // out.
    std::size_t at = 0;
    for (std::size_t i = 2; i + 1 < stages.size(); ++i) {
        const auto found = std::find(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(), stages[i]);
        ASSERT_NE(found, order.end()) << stages[i];
        at = static_cast<std::size_t>(found - order.begin()) + 1;
    }
    // The mirror is known from "installing" on and is still reported at the end.
    EXPECT_EQ(all[1]["mirror"]["host"], "dl.drakensang.com");
    EXPECT_EQ(all.back()["mirror"]["host"], "dl.drakensang.com");
    EXPECT_EQ(all.back()["canPlay"], true);
    EXPECT_EQ(prep_snapshot(*f.state).stage, tovrin_launcher::dto::Stage::Ready);

    for (const auto& p : f.events.of("progress")) {
        EXPECT_LE(p["kibDone"].get<std::uint32_t>(), p["kibTotal"].get<std::uint32_t>()) << p.dump();
        EXPECT_LE(p["filesDone"].get<std::uint32_t>(), p["filesTotal"].get<std::uint32_t>()) << p.dump();
    }
    EXPECT_TRUE(f.events.of("notice").empty());

    // The cache holds what the scope asks for, and the game client.
    auto names = tovrin_test::folder_names(cache());
    // cache_names does not list the bundles folder or the dlcache entries, so they are taken out
    // before the comparison.
    names.erase("bundles");
    std::erase_if(names, [](const std::string& n) { return n.starts_with("dlcache"); });
    EXPECT_EQ(names, content.world.cache_names(Scope::Complete));
    EXPECT_EQ(tovrin_test::read_file(cache() / "dlcache" / "dro_client64.exe"), content.client);
    EXPECT_EQ(tovrin_test::read_file(cache() / "dlcache" / "app64.n3app.nz2"), content.client_packed);

    std::lock_guard lock(f.state->preparation_mutex);
    // An ASSERT, because the lines below dereference `prepared`.
    ASSERT_TRUE(f.state->preparation.prepared);
    EXPECT_EQ(f.state->preparation.prepared->root_key, content.world.root_key());
    EXPECT_EQ(f.state->preparation.prepared->folder, f.home / "content" / "production");
    EXPECT_EQ(f.state->preparation.prepared->mirrors.size(), 1u);
}

TEST_F(PreparationTest, ARestartSilencesTheOldTask) {
    // A slow mirror keeps the first task in its sync.
    content.mirror.otherwise([world = content.world.handler()](const tovrin_test::RecordedRequest& r) {
        auto reply = world(r);
        // The delay applies to each reply of the mirror, which stretches the sync enough for the
        // restart to hit it midway.
        reply.delay = std::chrono::milliseconds(150);
        return reply;
    });
    restart_preparation(f.state);
    ASSERT_TRUE(eventually(
        [&] {
            const auto all = preps();
            if (all.empty()) {
                return false;
            }
            const auto stage = all.back()["stage"].get<std::string>();
            // "connecting" and "installing" do not count here: the restart has to interrupt a task
            // that is already syncing.
            return stage == "indexing" || stage == "required" || stage == "optional" || stage == "loose";
        },
        std::chrono::seconds(60)));

    restart_preparation(f.state);
    {
        // The inner block releases the mutex before the test waits for the new task.
        std::lock_guard lock(f.state->preparation_mutex);
        EXPECT_FALSE(f.state->preparation.prepared) << "a restart forgets the prepared client";
    }
    (void)f.events.emit("restarted", "{}");
    ASSERT_EQ(wait_for_end(preps().size()), "ready");

    // After the restart only the new task speaks: it starts at connecting (possibly just before the mark),
    // and no progress comes before it has ranked its mirrors.
    const auto all = f.events.sent();
    const auto mark =
        std::ranges::find(all, std::string("restarted"), &tovrin_test::RecordingEvents::Sent::name);
    ASSERT_NE(mark, all.end());
    bool installing = false;
    for (auto it = mark + 1; it != all.end(); ++it) {
        if (it->name == "prep") {
            const auto stage = it->json()["stage"].get<std::string>();
            // Until the new task reports "installing", a stage such as "required" can come only
            // from the old task and fails the check.
            if (!installing) {
                EXPECT_TRUE(stage == "connecting" || stage == "installing") << stage;
            }
            installing = installing || stage == "installing";
        } else if (it->name == "progress") {
            EXPECT_TRUE(installing) << "progress of the aborted task";
        }
    }
    // The reverse iterator made from `mark` starts at the event just before it, so this finds the
    // last "prep" sent ahead of the mark.
    const auto before = std::find_if(std::make_reverse_iterator(mark), all.rend(),
                                     [](const auto& e) { return e.name == "prep"; });
    if (!installing) {
        FAIL() << "the new task never ranked its mirrors";
    }
    ASSERT_NE(before, all.rend());

    auto names = tovrin_test::folder_names(cache());
    names.erase("bundles");
    // Names ending in .tovrin-part are tolerated here, unlike after an undisturbed run, because
    // the first sync was cut off.
    std::erase_if(
        names, [](const std::string& n) { return n.starts_with("dlcache") || n.ends_with(".tovrin-part"); });
    EXPECT_EQ(names, content.world.cache_names(Scope::Complete));
}

TEST_F(PreparationTest, AFailureEndsInFailedWithTheErrorsText) {
    // The root key is read before a mirror is chosen, which is why the event below has a null
    // mirror.
    content.portal.server().on("/cdndata/__root.txt", tovrin_test::Reply::text("not a digest"));
    restart_preparation(f.state);
    ASSERT_EQ(wait_for_end(), "failed");
    const auto last = preps().back();
    // Json is an ordered_json, so comparing the dump also pins the order of the keys.
    EXPECT_EQ(last.dump(), R"({"env":"production","stage":"failed","mirror":null,)"
                           R"("error":"the portal's root key is invalid","canPlay":false})");
}

TEST_F(PreparationTest, AClientRunningFromTheCacheKeepsOutdatedFiles) {
    // An outdated file in the cache and a game client running from it: the sync must not prune; once the
    // client has ended, the next preparation does.
    restart_preparation(f.state);
    ASSERT_EQ(wait_for_end(), "ready");
    // An older version of a bundle the content still lists.
    const auto old_name =
        tovrin_net::store::flat_cache_name(content.world.required_bundles().at(0).path,
                                           *tovrin_net::parse_md5_hex("00112233445566778899aabbccddeeff"));
    // The name joins the path of a listed bundle with a different digest, so the content does not
    // ask for this file.
    tovrin_test::write_file(cache() / old_name, "old");
    // The program lies inside the cache folder, which is what makes cache_in_use report true.
    auto running = tovrin_platform::system_processes().spawn(
        {.program = f.stand_in_client(cache() / "dlcache"), .args = {"600"}});
    ASSERT_TRUE(running);
    ASSERT_TRUE(cache_in_use(*f.state));

    // Counted before the restart, so the "ready" of the run before cannot end the wait.
    auto seen = preps().size();
    restart_preparation(f.state);
    ASSERT_EQ(wait_for_end(seen), "ready");
    EXPECT_TRUE(stdfs::exists(cache() / old_name));
    ASSERT_TRUE((*running)->terminate());
    // A successful terminate() does not yet mean that the process is gone, and the next
    // preparation prunes only once it is.
    ASSERT_TRUE(eventually([&] { return (*running)->poll() == tovrin_platform::ProcessStatus::Ended; }));

    seen = preps().size();
    EXPECT_FALSE(cache_in_use(*f.state));
    restart_preparation(f.state);
    ASSERT_EQ(wait_for_end(seen), "ready");
    EXPECT_FALSE(stdfs::exists(cache() / old_name)) << old_name;
}

} // namespace

namespace {

TEST_F(PreparationTest, FilesThatFailAreNoticedAndASyncErrorFailsThePreparation) {
    // Three loose files the mirror does not have: the sync ends well, and one notice counts them.
    auto missing = std::make_shared<std::set<std::string>>();
    for (std::size_t i = 0; i < 3; ++i) {
        missing->insert(content.world.loose_files().at(i).remote());
    }
    content.mirror.otherwise(
        [world = content.world.handler(), missing](const tovrin_test::RecordedRequest& r) {
            // Any path outside the set still gets its normal answer, so just these three files
            // fail.
            return missing->contains(r.path) ? tovrin_test::Reply::with_status(404) : world(r);
        });
    restart_preparation(f.state);
    ASSERT_EQ(wait_for_end(), "ready");
    const auto notices = f.events.of("notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].dump(), R"({"error":true,"text":"3+ files failed; the game fetches them itself"})");

    // A table of contents that no mirror serves ends the sync, and the preparation with the error's text.
    const std::string table = content.world.tables().at(1).remote();
    // This handler replaces the one above, so the three loose files are served again and the table
    // is the one thing missing.
    content.mirror.otherwise([world = content.world.handler(), table](const tovrin_test::RecordedRequest& r) {
        return r.path == table ? tovrin_test::Reply::with_status(404) : world(r);
    });
    // Emptying the cache makes the second run start from nothing, so it cannot lean on files of
    // the first.
    std::filesystem::remove_all(cache());
    tovrin_test::ScopedCapture capture;
    const auto seen = preps().size();
    restart_preparation(f.state);
    ASSERT_EQ(wait_for_end(seen), "failed");
    const auto failed = preps().back();
    ASSERT_TRUE(failed["error"].is_string());
    const auto logged = capture.sink().with_message("preparation failed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("error"), failed["error"].get<std::string>());
    // The one notice is still that of the first run, since recorded events are not cleared in
    // between.
    EXPECT_EQ(f.events.of("notice").size(), 1u) << "a failed sync sends no notice";
}

} // namespace
