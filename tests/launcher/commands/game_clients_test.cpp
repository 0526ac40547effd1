// The game client commands through the dispatcher: "play", "stop_client", "restart_client" and
// "focus_client", against the fake portal with the stand-in game client in the prepared folder.
#include "launcher/state/preparation.hpp"
#include "net/store/folders.hpp"
#include "net/store/store.hpp"
#include "tests/launcher/commands/command_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/stand_in_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

namespace stdfs = std::filesystem;
using tovrin_core::env::Environment;
using tovrin_launcher::commands::Json;
using tovrin_launcher::dto::Stage;
using tovrin_launcher::state::ClientProcess;
using tovrin_launcher::state::RunningClient;
using tovrin_net::store::dlcache_dir;

// The root key the play page names (tests/fixtures/portal/play.html): the prepared content is current.
constexpr std::string_view kRootKey = "00112233445566778899AABBCCDDEEFF";
// Both texts are whole answer lines, so comparing with them checks the kind of the error along
// with its message.
constexpr std::string_view kStillPreparing =
    R"({"err":{"kind":"notReady","message":"the game files are still being prepared"}})";
constexpr std::string_view kNoLongerRunning =
    R"({"err":{"kind":"local","message":"that game is no longer running"}})";

// Doubled braces are fmt's way to write a literal one: pid 12 gives {"pid":12}.
std::string pid_args(std::uint32_t pid) {
    return fmt::format(R"({{"pid":{}}})", pid);
}

class GameClientCommands : public ::testing::Test {
  protected:
    GameClientCommands() {
        fake.add_account("Hero", "s3cret");
        fake.set_worlds(
            {{"eu1.drakensang.com", "Europe 1", false}, {"eu2.drakensang.com", "Europe 2", true}});
        tovrin_test::install_stand_in_client(dlcache_dir(folder));
        tovrin_test::write_file(
            folder / tovrin_net::store::kCacheFolderName /
                tovrin_net::store::flat_cache_name("__toc", *tovrin_net::parse_md5_hex(kRootKey)),
            "toc");
        prepare(Stage::Ready);
    }

    // Ends whatever a test left running. clients() returns a copy and has released clients_mutex
    // before the mutex of a process is taken, so the two are not held together here. Each listed
    // client must have a process handle, as it is used without a check.
    ~GameClientCommands() override {
        for (const auto& client : clients()) {
            std::lock_guard lock(client.process->mutex);
            (void)client.process->process->terminate();
        }
        // A client that a command has stopped is no longer listed, so the handles kept by play()
        // are the way to reach it should it still run. The result of terminate is dropped because
        // the process may well have ended before.
        for (const auto& process : stopped_) {
            std::lock_guard lock(process->mutex);
            (void)process->process->terminate();
        }
        tovrin_launcher::state::abort_preparation(*f.state);
    }

    // What a preparation at this stage leaves for play (no mirror to stream from).
    void prepare(Stage stage) {
        // One lock covers both fields, so the prepared client and its stage change together. The
        // client is set at every stage, even Indexing, so a refusal of play at that stage comes
        // from the stage and not from a missing folder.
        std::lock_guard lock(f.state->preparation_mutex);
        f.state->preparation.prepared =
            tovrin_launcher::state::PreparedClient{folder, {}, {}, *tovrin_net::parse_md5_hex(kRootKey)};
        f.state->preparation.latest = tovrin_launcher::dto::Prep{
            Environment::Production, stage, {}, {}, tovrin_launcher::dto::stage_can_play(stage)};
    }

    // An ASSERT leaves only this helper, not the test that called it. The first seven characters,
    // `{"ok":[`, are enough to tell a successful answer with a list from an error.
    void sign_in() {
        ASSERT_EQ(
            f.answer_line("sign_in", R"({"user":"Hero","password":"s3cret","remember":false})").substr(0, 7),
            R"({"ok":[)");
    }

    // Plays Hero on Europe 2; the started client.
    RunningClient play() {
        // A function that returns a value cannot use ASSERT, so a failure is recorded with EXPECT
        // and an empty client is returned. Callers must check that the pid is not 0 before they go
        // on.
        EXPECT_EQ(f.answer_line("play", R"({"user":"Hero","world":"eu2.drakensang.com"})"), R"({"ok":null})");
        const auto running = clients();
        EXPECT_FALSE(running.empty());
        if (running.empty()) {
            return {};
        }
        stopped_.push_back(running.back().process); // ended by the test's end in any case
        return running.back();
    }

    // The copy is made under the lock, so callers can walk it freely. It does not follow later
    // changes of the list, but its process handles are shared and still show the current state of
    // each process.
    [[nodiscard]] std::vector<RunningClient> clients() {
        std::lock_guard lock(f.state->clients_mutex);
        return f.state->clients;
    }

    // The "clients" answer for these clients.
    static std::string listed(const std::vector<RunningClient>& running) {
        // The expected text is built from the entries in the state, because pid and start time
        // differ from run to run. The environment is fixed, so this fits only clients started in
        // production. A braced list of pairs with text keys becomes a JSON object.
        Json list = Json::array();
        for (const auto& c : running) {
            list.push_back({{"pid", c.pid},
                            {"user", c.user},
                            {"world", c.world},
                            {"worldName", c.world_name},
                            {"env", "production"},
                            {"started", c.started}});
        }
        return Json{{"ok", list}}.dump();
    }

    static bool ended(const std::shared_ptr<ClientProcess>& process) {
        std::lock_guard lock(process->mutex);
        return process->process->poll() == tovrin_platform::ProcessStatus::Ended;
    }

    // Counts every request so far, those of signing in included, so tests compare a value from
    // before a step with one from after it.
    [[nodiscard]] std::size_t portal_requests() const { return fake.server().requests().size(); }

    void set_environment(Environment env) {
        std::lock_guard lock(f.state->settings_mutex);
        f.state->settings.env = env;
    }

    // The order of these three members matters: f takes its services from fake while it is
    // constructed, and folder is derived from f.home. Destruction runs the other way round, so
    // fake outlives the state that uses it.
    tovrin_test::FakePortal fake;
    tovrin_test::CommandFixture f{[this] { return fake.services(); }};
    const stdfs::path folder = f.home / "content" / "production";

  private:
    std::vector<std::shared_ptr<ClientProcess>> stopped_;
};

TEST_F(GameClientCommands, PlayAnswersEachFailureOfThePlayFlowAndStartsTheClient) {
    // The steps build on each other and cannot be reordered. Preparation is set back to Indexing
    // and then to Ready again, the session opened for the unknown world also serves the last step,
    // and a step without arrange takes the state as it finds it. Together they show the order of
    // the checks: arguments, preparation, session, and only then the portal.
    const struct {
        std::string name;
        std::function<void()> arrange;
        std::string args;
        std::string answer;
        bool asks_portal;
    } steps[] = {
        {"no world", nullptr, R"({"user":"Hero"})",
         R"({"rejected":"invalid args `world` for command `play`: command play missing required key world"})",
         false},
        {"a user that is no string", nullptr, R"({"user":["Hero"],"world":"eu2.drakensang.com"})",
         R"({"rejected":"invalid args `user` for command `play`: invalid type: sequence, expected a string"})",
         false},
        {"still preparing", [&] { prepare(Stage::Indexing); },
         R"({"user":"Hero","world":"eu2.drakensang.com"})", std::string(kStillPreparing), false},
        {"no session and no saved password", [&] { prepare(Stage::Ready); },
         R"({"user":"Hero","world":"eu2.drakensang.com"})",
         R"({"err":{"kind":"needsPassword","message":"Hero"}})", false},
        {"a world the account does not have", [&] { sign_in(); },
         R"({"user":"Hero","world":"nowhere.drakensang.com"})",
         R"({"err":{"kind":"network","message":"unknown world nowhere.drakensang.com"}})", true},
        {"started", nullptr, R"({"user":"HERO","world":"eu2.drakensang.com"})", R"({"ok":null})", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.arrange) {
            step.arrange();
        }
        // Taken after arrange, so that the requests of sign_in() are not counted as requests of
        // play.
        const auto requests = portal_requests();
        EXPECT_EQ(f.answer_line("play", step.args), step.answer);
        EXPECT_EQ(portal_requests() > requests, step.asks_portal);
    }
    const auto running = clients();
    // One client after six calls means that none of the five failed ones left an entry behind.
    ASSERT_EQ(running.size(), 1u);
    // The session was opened as Hero and is found for HERO too; the client keeps the spelling of
    // the play call.
    EXPECT_EQ(running[0].user, "HERO");
    EXPECT_EQ(running[0].world, "eu2.drakensang.com");
    EXPECT_EQ(running[0].world_name, "Europe 2");
    EXPECT_EQ(running[0].root, folder);
    EXPECT_TRUE(tovrin_test::wait_for_stand_in(folder, running[0].pid));
    EXPECT_EQ(f.answer_line("clients", "{}"), listed(running));
}

TEST_F(GameClientCommands, StopAndFocusARunningClient) {
    sign_in();
    const auto client = play();
    ASSERT_NE(client.pid, 0u);
    f.windows.add_window(client.pid);

    // The order counts here as well: the focus steps need the client alive, and the second stop
    // sends the pid that worked two steps earlier. focus_client does not require a listed pid:
    // 4294967295 belongs to no client and gives false, not the error that stop_client has for an
    // unlisted one.
    const struct {
        std::string name;
        std::string command;
        std::string args;
        std::string answer;
    } steps[] = {
        {"a client's window comes forward", "focus_client", pid_args(client.pid), R"({"ok":true})"},
        {"no window for the pid", "focus_client", pid_args(4294967295u), R"({"ok":false})"},
        {"a pid written as text", "focus_client", R"({"pid":"1"})",
         R"({"rejected":"invalid args `pid` for command `focus_client`: invalid type: string \"1\", expected u32"})"},
        {"a pid that is not listed", "stop_client", pid_args(client.pid + 1), std::string(kNoLongerRunning)},
        {"the client stops", "stop_client", pid_args(client.pid), R"({"ok":null})"},
        {"and is gone from the list", "clients", "{}", R"({"ok":[]})"},
        {"a second stop", "stop_client", pid_args(client.pid), std::string(kNoLongerRunning)},
        {"a negative pid", "stop_client", R"({"pid":-5})",
         R"({"rejected":"invalid args `pid` for command `stop_client`: invalid value: integer `-5`, expected u32"})"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(f.answer_line(step.command, step.args), step.answer);
    }
    // The pid sent as text is missing from this list because its call was refused before the
    // window lookup.
    EXPECT_EQ(f.windows.asked(), (std::vector<std::uint32_t>{client.pid, 4294967295u}));
    // The list entry is gone by now; the handle in the copy taken at the start still reaches the
    // process.
    EXPECT_TRUE(ended(client.process));
    // Stopping told the page at once.
    ASSERT_FALSE(f.events.of("clients").empty());
    EXPECT_EQ(f.events.of("clients").back().dump(), "[]");
}

TEST_F(GameClientCommands, RestartClient) {
    sign_in();
    const auto first = play();
    ASSERT_NE(first.pid, 0u);
    // Until it has written its record the stand-in still forks, and a copy forked just before the stop
    // would look like a client in the main folder after it.
    ASSERT_TRUE(tovrin_test::wait_for_stand_in(folder, first.pid));

    // Nothing is stopped and the portal is not asked before the client is known to be restartable.
    for (const auto& [name, env, pid, answer] :
         {std::tuple{"a pid that is not listed", Environment::Production, first.pid + 1,
                     std::string(kNoLongerRunning)},
          std::tuple{
              "another environment than the client's", Environment::Stablebuild, first.pid,
              std::string(R"({"err":{"kind":"local","message":"switch back to that game's environment to )"
                          R"(restart it"}})")}}) {
        SCOPED_TRACE(name);
        set_environment(env);
        // Each refusal is checked from three sides: no new request, an unchanged client list and a
        // process that still runs. In the second case the pid is a listed one, so only the
        // environment can be the reason.
        const auto requests = portal_requests();
        EXPECT_EQ(f.answer_line("restart_client", pid_args(pid)), answer);
        EXPECT_EQ(portal_requests(), requests);
        EXPECT_EQ(f.answer_line("clients", "{}"), listed({first}));
        EXPECT_FALSE(ended(first.process));
    }
    // Without this the restart below would be refused like the last case above.
    set_environment(Environment::Production);

    // A fresh game session on the same world, in the location the stopped client left.
    const auto plays = fake.server().count("/en/play");
    EXPECT_EQ(f.answer_line("restart_client", pid_args(first.pid)), R"({"ok":null})");
    // Exactly one more play page shows that the restart fetched a new session instead of using the
    // old one again.
    EXPECT_EQ(fake.server().count("/en/play"), plays + 1);
    EXPECT_TRUE(ended(first.process));
    const auto running = clients();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_NE(running[0].pid, first.pid);
    // The restart call names only a pid, so user and world must come from the entry of the stopped
    // client.
    EXPECT_EQ(running[0].user, "Hero");
    EXPECT_EQ(running[0].world, "eu2.drakensang.com");
    EXPECT_EQ(running[0].world_name, "Europe 2");
    EXPECT_EQ(running[0].root, folder);
    EXPECT_TRUE(tovrin_test::wait_for_stand_in(folder, running[0].pid));

    // When the new play fails, the old client stays stopped.
    prepare(Stage::Indexing);
    // The environment is checked before the stop, but the preparation only by the play that
    // follows it. The error therefore arrives when the old client is already gone, and nothing
    // takes its place.
    EXPECT_EQ(f.answer_line("restart_client", pid_args(running[0].pid)), kStillPreparing);
    EXPECT_TRUE(clients().empty());
    EXPECT_TRUE(ended(running[0].process));
}

} // namespace
