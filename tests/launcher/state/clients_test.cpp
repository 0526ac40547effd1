#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "launcher/state/clients.hpp"
#include "net/store/folders.hpp"
#include "tests/launcher/state/state_fixture.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace {

namespace rt = tovrin_core::runtime;
namespace stdfs = std::filesystem;
namespace tlog = tovrin_core::log;
using namespace tovrin_launcher::state;
using tovrin_core::env::Environment;
using tovrin_net::store::dlcache_dir;
using tovrin_test::eventually;

class ClientsTest : public ::testing::Test, public tovrin_test::StateFixture {
  protected:
    // Starts a stand-in client in the location's "dlcache" folder and records it in the list.
    std::shared_ptr<ClientProcess> play(const stdfs::path& location, std::string user) {
        auto started =
            tovrin_platform::system_processes().spawn({.program = stand_in_client(dlcache_dir(location)),
                                                       .args = {"600"},
                                                       .working_dir = dlcache_dir(location)});
        // The ASSERT_ macros return without a value, so a helper that returns a handle can only
        // use the EXPECT_ form.
        EXPECT_TRUE(started);
        // One ClientProcess is shared by the list entry, started_ and the caller, so the process
        // stays reachable after the launcher has dropped its entry.
        auto handle = std::make_shared<ClientProcess>();
        handle->process = *started;
        const auto pid = handle->process->pid();
        {
            std::lock_guard lock(state->clients_mutex);
            // Appending keeps the list in start order, which the order check on the sent pids
            // relies on.
            state->clients.push_back({user, "w1.example", "World One", pid,
                                      static_cast<std::uint32_t>(std::time(nullptr)), Environment::Production,
                                      location, handle});
        }
        started_.push_back(handle);
        return handle;
    }

    // This body runs before the members and the fixture base are destroyed, so the folders and the
    // state still exist while the processes end. The results are ignored because a test may have
    // ended its client already.
    ~ClientsTest() override {
        // Goes through started_ and not state->clients, because a stop or a watcher takes entries
        // out of that list.
        for (const auto& h : started_) {
            (void)h->process->terminate();
            (void)eventually([&] { return h->process->poll() == tovrin_platform::ProcessStatus::Ended; });
        }
    }

    // Keeps the order of the array, so comparing the result checks the order of the clients as
    // well as which ones are listed.
    [[nodiscard]] std::vector<std::uint32_t> listed_pids(const nlohmann::ordered_json& clients) const {
        std::vector<std::uint32_t> pids;
        for (const auto& c : clients) {
            pids.push_back(c["pid"].get<std::uint32_t>());
        }
        return pids;
    }

    // Worked out from the current settings on each call, so it follows a change of environment or
    // content root.
    [[nodiscard]] stdfs::path main_location() { return environment_folder(settings_snapshot(*state)); }

    std::vector<std::shared_ptr<ClientProcess>> started_;
};

TEST_F(ClientsTest, TheListIsSentInStartOrderWithItsWireNames) {
    auto first = play(home / "a", "Alice");
    auto second = play(home / "b", "bob");
    emit_clients(state);
    const auto sent = events.of("clients");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 2u);
    EXPECT_EQ(listed_pids(sent[0]), (std::vector{first->process->pid(), second->process->pid()}));
    const auto& c = sent[0][0];
    // Comparing the dumps of ordered JSON also pins the order and the spelling of the keys.
    // "started" comes from the clock, so its value is taken from the sent entry itself.
    EXPECT_EQ(c.dump(), nlohmann::ordered_json({{"pid", first->process->pid()},
                                                {"user", "Alice"},
                                                {"world", "w1.example"},
                                                {"worldName", "World One"},
                                                {"env", "production"},
                                                {"started", c["started"]}})
                            .dump());
}

TEST_F(ClientsTest, AClientThatEndsIsDroppedByItsWatcher) {
    auto keeps = play(home / "a", "alice");
    auto ends = play(home / "b", "bob");
    start_watcher(state, keeps, keeps->process->pid());
    start_watcher(state, ends, ends->process->pid());
    ASSERT_TRUE(ends->process->terminate());

    // The watcher notices the end on its own time; the first event to appear is the list without
    // the ended client.
    ASSERT_TRUE(eventually([&] { return !events.of("clients").empty(); }));
    const auto sent = events.of("clients");
    EXPECT_EQ(listed_pids(sent.back()), std::vector{keeps->process->pid()});
    // The list held in the state must agree with the one that was sent.
    std::lock_guard lock(state->clients_mutex);
    ASSERT_EQ(state->clients.size(), 1u);
    EXPECT_EQ(state->clients[0].user, "alice");
}

// Two parties react to one end: the stop removes the entry and sends the empty list itself, and
// the watcher sends the list again once it sees that the process is gone.
TEST_F(ClientsTest, StopEndsTheProcessAndTheListIsSentAtOnceAndAgainByTheWatcher) {
    auto client = play(home / "a", "alice");
    const auto pid = client->process->pid();
    start_watcher(state, client, pid);

    auto stopped = rt::block_on(executor(), [&]() { return stop_client_process(state, pid); });
    // The outer result belongs to running the task, the inner one is the answer of the stop;
    // **stopped goes through both.
    ASSERT_TRUE(stopped && *stopped);
    EXPECT_EQ(**stopped, (StoppedClient{"alice", "w1.example", "World One"}));
    EXPECT_EQ(client->process->poll(), tovrin_platform::ProcessStatus::Ended);
    // At least one, not exactly one: the watcher may already have sent the second list by now.
    ASSERT_GE(events.of("clients").size(), 1u);
    EXPECT_TRUE(events.of("clients")[0].empty());
    EXPECT_TRUE(eventually([&] { return events.of("clients").size() == 2; }));

    // The entry is gone, so the same pid now gives an error and sends no further list; the count
    // stays at 2.
    auto again = rt::block_on(executor(), [&]() { return stop_client_process(state, pid); });
    ASSERT_TRUE(again);
    ASSERT_FALSE(*again);
    EXPECT_EQ(again->error(), tovrin_launcher::dto::CommandError::local("that game is no longer running"));
    EXPECT_EQ(events.of("clients").size(), 2u);
}

TEST_F(ClientsTest, ALocationIsInUseByAListedClientOrByAnyClientRunningFromIt) {
    EXPECT_FALSE(cache_in_use(*state));

    // A client started by hand from the main location, not in the list.
    const auto by_hand = tovrin_platform::system_processes().spawn(
        {.program = stand_in_client(dlcache_dir(main_location())), .args = {"600"}});
    ASSERT_TRUE(by_hand);
    EXPECT_TRUE(cache_in_use(*state));
    // The location written with other letters is the same location to the scan.
    auto shouted = home / "CONTENT" / "production";
    EXPECT_EQ(find_client_pids(tovrin_platform::system_processes(), dlcache_dir(shouted)),
              std::vector{(*by_hand)->pid()});
    ASSERT_TRUE((*by_hand)->terminate());
    ASSERT_TRUE(eventually([&] { return (*by_hand)->poll() == tovrin_platform::ProcessStatus::Ended; }));
    EXPECT_FALSE(cache_in_use(*state));

    // A client of another environment's folder does not make this one busy.
    auto other = play(home / "content" / "stablebuild", "alice");
    // The process runs under "stablebuild" while the settings still name production, so only the
    // second query finds it.
    EXPECT_FALSE(cache_in_use(*state));
    EXPECT_TRUE(client_runs_from(*state, home / "content" / "stablebuild"));
    // A listed client counts by its location even before the scan could see it.
    {
        std::lock_guard lock(state->clients_mutex);
        // Only the entry is moved; its process still runs from "stablebuild". The scan therefore
        // finds nothing in the main location, and the answer has to come from the list.
        state->clients[0].root = main_location();
    }
    EXPECT_TRUE(cache_in_use(*state));
}

TEST(ComparablePath, ResolvesWhatExistsAndLowerCasesEverything) {
    tovrin_test::TempDir dir;
    stdfs::create_directories(dir / "Game" / "dlcache");
    stdfs::create_symlink(dir / "Game", dir / "link");
    // A link and a ".." both resolve to the real folder. A path that does not exist is still
    // lower-cased, letters outside ASCII included, and a byte that is not valid UTF-8 becomes
    // U+FFFD, the three bytes ef bf bd.
    const struct {
        stdfs::path path;
        std::string text;
    } cases[] = {
        {dir / "link" / "dlcache", tovrin_core::text::to_lower((dir / "Game" / "dlcache").string())},
        {dir / "Game" / ".." / "Game" / "dlcache",
         tovrin_core::text::to_lower((dir / "Game" / "dlcache").string())},
        {"/No/Such/ÄRGER", "/no/such/ärger"},
        {stdfs::path("/No/\xff"), "/no/\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(comparable_path(c.path), c.text) << c.path;
    }
}

TEST(StateRecord, SettingsSavesNoticesAndTheClientFolder) {
    tovrin_test::StateFixture f;
    EXPECT_EQ(client_folder(*f.state), f.home / "content" / "production" / "DSOClient");
    {
        std::lock_guard lock(f.state->settings_mutex);
        f.state->settings.env = Environment::Stablebuild;
        f.state->settings.content_root = (f.home / "other").string();
    }
    // The folder follows the settings: content root, then environment name, then "DSOClient".
    EXPECT_EQ(client_folder(*f.state), f.home / "other" / "stablebuild" / "DSOClient");

    mark_import_offered(*f.state);
    EXPECT_TRUE(settings_snapshot(*f.state).import_offered);
    // Reading the folder again proves that the flag reached the disk and not just the state.
    EXPECT_TRUE(tovrin_launcher::settings::load_settings(f.home / "config").settings.import_offered);

    send_notice(*f.state, true, "3+ files failed; the game fetches them itself");
    ASSERT_EQ(f.events.of("notice").size(), 1u);
    EXPECT_EQ(f.events.of("notice")[0].dump(),
              R"({"error":true,"text":"3+ files failed; the game fetches them itself"})");
}

TEST(StateRecord, FailuresToSaveOrToDeliverAreLoggedAndTheStateKeepsTheChange) {
    tovrin_test::StateFixture f;
    // The settings folder cannot be made: a file stands where it should be.
    tovrin_test::write_file(f.home / "config", "a file");
    tovrin_test::ScopedCapture capture;
    mark_import_offered(*f.state);
    // The flag is already set by now, yet the call tries to save again, which gives the second
    // warning counted below.
    mark_import_offered(*f.state);
    EXPECT_TRUE(settings_snapshot(*f.state).import_offered);
    EXPECT_EQ(capture.sink().with_message("settings not saved").size(), 2u);

    f.events.fail_with("the page is gone");
    send_notice(*f.state, false, "A content update is out; fetching it");
    const auto dropped = capture.sink().with_message("notice not delivered");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, tlog::Level::Debug);
    EXPECT_EQ(dropped[0].target, "tovrin_launcher::state");
    ASSERT_NE(dropped[0].field("error"), nullptr);
}

} // namespace
