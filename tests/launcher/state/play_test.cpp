// The play flow against the fake portal, with the stand-in game client in the prepared folder.
#include "core/text/text.hpp"
#include "launcher/state/clients.hpp"
#include "launcher/state/play.hpp"
#include "launcher/state/preparation.hpp"
#include "launcher/vault/vault.hpp"
#include "net/http/cdn_fetch.hpp"
#include "net/mirror/mirror.hpp"
#include "net/portal/login.hpp"
#include "net/store/folders.hpp"
#include "tests/launcher/state/state_fixture.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/stand_in_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

namespace stdfs = std::filesystem;
namespace rt = tovrin_core::runtime;
namespace portal = tovrin_net::portal;
using namespace tovrin_launcher::state;
using tovrin_core::env::Environment;
using tovrin_launcher::dto::CommandError;
using tovrin_launcher::dto::Stage;
using tovrin_launcher::dto::Window;
using tovrin_net::store::dlcache_dir;
using tovrin_test::eventually;
using tovrin_test::FakePortal;
using tovrin_test::RecordedRequest;
using tovrin_test::Reply;
using tovrin_test::wait_for_stand_in;

using Args = std::vector<std::string>;
using Answer = std::expected<void, CommandError>;

// Used both as text, which must reach the game in this exact spelling, and parsed to a digest,
// which names the table of contents file.
constexpr std::string_view kRootKey = "00112233445566778899AABBCCDDEEFF";
// Upper and lower case are mixed, so a change of case on the way to the game would fail the exact
// comparison.
constexpr std::string_view kSid = "0123abcd-4567-89ef-ABCD-0123456789ab";
// The one mirror in the prepared client; it shows up in "-rooturl" and "-cdnurl" when the game
// streams from it.
constexpr std::string_view kMirror = "mirror1.drakensang.com";

// The play page's arguments (tests/fixtures/portal/play.html) as the game reads them after a first play
// in a compact window, streaming from the mirror.
Args first_play_args() {
    const std::string root = "httpnz://" + std::string(kMirror) + "/cdndata";
    // The order counts, since the whole vector is compared. "-cdnurl" sits at index 18, where the
    // test with a second account inserts "-multiple".
    return {"-sid",        std::string(kSid),
            "-rootkey",    std::string(kRootKey),
            "-rooturl",    root,
            "-ip",         "203.0.113.7:3000",
            "-accid",      "48151623",
            "-instanceid", "42",
            "-language",   "en",
            "-w",          "768",
            "-h",          "480",
            "-cdnurl",     root};
}

// A process that never ends on its own, for a list of running clients that holds no real ones.
class IdleProcess final : public tovrin_platform::Process {
  public:
    // The pid is made up by the test and belongs to no process it started.
    explicit IdleProcess(std::uint32_t pid) : pid_(pid) {}
    [[nodiscard]] std::uint32_t pid() const override { return pid_; }
    [[nodiscard]] tovrin_platform::ProcessStatus poll() override {
        return tovrin_platform::ProcessStatus::Running;
    }
    // Reports success and does nothing, so the fixture's clean-up can treat these entries like
    // real ones without ending some process that happens to have that pid.
    [[nodiscard]] std::expected<void, tovrin_platform::IoError> terminate() override { return {}; }

  private:
    std::uint32_t pid_;
};

// A main window that counts the calls to minimize() and, when given a failure text, refuses them
// with it.
class RecordingWindow final : public MainWindow {
  public:
    explicit RecordingWindow(std::optional<std::string> failure = std::nullopt)
        : failure_(std::move(failure)) {}
    std::expected<void, std::string> minimize() override {
        // Counted before the failure check, so a refused call shows up too.
        ++minimized;
        if (failure_) {
            return std::unexpected(*failure_);
        }
        return {};
    }
    // Atomic, so that the count stays well defined if the launcher calls from another thread than
    // the one reading it.
    std::atomic<int> minimized{0};

  private:
    std::optional<std::string> failure_;
};

// Each test starts with a finished preparation, two portal accounts and two worlds, and then signs
// in, changes or removes what it needs. Signing in is left to the tests, because some of them are
// about having no session.
class PlayTest : public ::testing::Test {
  protected:
    // Puts in place what a play checks for: the client program, the table of contents file named
    // for the root key, and a prepared client at stage Ready.
    PlayTest() {
        fake.add_account("Hero", "s3cret");
        fake.add_account("Sidekick", "pw2");
        fake.set_worlds(
            {{"eu1.drakensang.com", "Europe 1", false}, {"eu2.drakensang.com", "Europe 2", true}});
        tovrin_test::install_stand_in_client(dlcache_dir(folder));
        tovrin_test::write_file(toc_file(), "toc");
        set_prepared(Stage::Ready);
    }

    ~PlayTest() override {
        // The handles are copied first so that clients_mutex is released before any client's own
        // mutex is taken. Holding both here could deadlock with code that takes them in the other
        // order.
        std::vector<std::shared_ptr<ClientProcess>> running;
        {
            std::lock_guard lock(f.state->clients_mutex);
            for (const auto& c : f.state->clients) {
                running.push_back(c.process);
            }
        }
        // These were started outside the launcher, so the list does not hold them.
        for (const auto& p : by_hand_) {
            (void)p->terminate();
        }
        for (const auto& c : running) {
            std::lock_guard lock(c->mutex);
            (void)c->process->terminate();
        }
        // Still inside the destructor body, so the state, the runtime and the fake portal all
        // exist while the task is brought to its end.
        stop_preparation();
    }

    // Aborts a preparation that a play restarted and waits for its end, so that no request of it is left
    // in flight when the runtime stops.
    void stop_preparation() {
        std::optional<rt::JoinHandle<void>> task;
        {
            // The task is taken out under the lock but aborted and joined after it is released;
            // otherwise a task that needs this mutex to finish would block the join.
            std::lock_guard lock(f.state->preparation_mutex);
            ++f.state->preparation.generation;
            task = std::move(f.state->preparation.task);
            // A moved-from optional still counts as holding a value, so without the reset
            // task.has_value() would stay true for a preparation that is gone.
            f.state->preparation.task.reset();
        }
        // Empty is the normal case: a play starts a preparation only when files are missing or the
        // content is out of date.
        if (task) {
            task->abort();
            (void)rt::block_on(f.executor(), task->join());
        }
    }

    // The root key is part of the file name, so the table of contents of another content version
    // is a different file and does not count for this one.
    [[nodiscard]] stdfs::path toc_file() const {
        return folder / "DSOClient" / tovrin_net::store::flat_cache_name("__toc", root_key());
    }
    [[nodiscard]] static tovrin_net::Md5Digest root_key() { return *tovrin_net::parse_md5_hex(kRootKey); }

    // What the preparation leaves for play, at the given stage.
    void set_prepared(Stage stage, std::optional<tovrin_net::Md5Digest> key = std::nullopt) {
        auto endpoint = tovrin_net::http::build_cdn_endpoint(f.executor(), kMirror, 1, f.state->services);
        EXPECT_TRUE(endpoint);
        // Without a key the prepared client has the play page's own root key, meaning it is up to
        // date. Passing another key stands for a preparation of a different content version.
        PreparedClient prepared{folder,
                                {},
                                {std::make_shared<tovrin_net::mirror::MirrorStat>(*endpoint)},
                                key.value_or(root_key())};
        // Both fields change under one lock, so a reader cannot see a new prepared client next to
        // an old stage.
        std::lock_guard lock(f.state->preparation_mutex);
        f.state->preparation.prepared = std::move(prepared);
        // Whether this stage can play is asked of the launcher's own rule, so the recorded state
        // cannot contradict it.
        f.state->preparation.latest =
            tovrin_launcher::dto::Prep{Environment::Production, stage, {}, {}, stage_can_play(stage)};
    }

    // The qualified call matters: inside the class the plain name means this member, which would
    // call itself without end.
    static bool stage_can_play(Stage stage) { return tovrin_launcher::dto::stage_can_play(stage); }

    // Signs the account in at the fake portal and keeps its session in the state.
    void sign_in(const std::string& user, const std::string& password) {
        // Goes through the real login steps: build a client, fetch the launcher page for its form,
        // post the form with the account. This counts as one login at the fake portal, which tests
        // that count logins must include.
        const auto& services = f.state->services;
        auto client = tovrin_net::http::build_portal_client(f.executor(), Environment::Production,
                                                            tovrin_core::portal::Lang::En, services);
        ASSERT_TRUE(client);
        // value() takes off the layer that belongs to running the task and leaves the portal's own
        // result.
        auto page = rt::block_on(f.executor(), portal::fetch_launcher_page(*client, services)).value();
        ASSERT_TRUE(page);
        auto session = rt::block_on(f.executor(), portal::portal_login(*client, page->form, user, password,
                                                                       std::nullopt, services))
                           .value();
        ASSERT_TRUE(session) << session.error().display();
        // Stored under the environment and the lower-cased name, the key a play looks for; that is
        // why a play as "SIDEKICK" finds the session of "Sidekick".
        f.state->sessions[{Environment::Production, tovrin_core::text::to_lower(user)}] = std::move(*session);
    }

    // Runs a whole launch and returns once it has answered, so what the launch itself records can
    // be checked straight away. What the started process or a watcher does comes later and has to
    // be awaited.
    Answer play(std::string user, std::string world = "eu2.drakensang.com") {
        return rt::block_on(f.executor(), launch_game(f.state, std::move(user), std::move(world))).value();
    }

    // Returns a copy taken under the lock, so a test can look at it while a watcher changes the
    // real list.
    [[nodiscard]] std::vector<RunningClient> clients() {
        std::lock_guard lock(f.state->clients_mutex);
        return f.state->clients;
    }

    // The requests a play sends (a restarted preparation asks the portal for other pages).
    [[nodiscard]] std::size_t play_requests() {
        return fake.server().count("/en/launcher/welcome") + fake.server().count("/en/play");
    }

    // Starts the stand-in from a location as a player would, outside the launcher.
    void start_by_hand(const stdfs::path& location) {
        // TEMP is set to the location, as it is for a client the launcher starts.
        auto started = tovrin_platform::system_processes().spawn(
            {.program = tovrin_test::install_stand_in_client(dlcache_dir(location)),
             .working_dir = dlcache_dir(location),
             .set_env = {{"TEMP", location.string()}}});
        ASSERT_TRUE(started);
        by_hand_.push_back(*started);
        ASSERT_TRUE(wait_for_stand_in(location, (*started)->pid()));
    }

    // Declared before f because the initialiser of f calls into it. Members are destroyed in
    // reverse order, so it also outlives f.
    FakePortal fake;
    tovrin_test::StateFixture f{[this] { return fake.services(); }};
    // Needs f.home, so it must come after f. It is the folder the fixture's default settings lead
    // to.
    const stdfs::path folder = f.home / "content" / "production";

  private:
    std::vector<std::shared_ptr<tovrin_platform::Process>> by_hand_;
};

TEST_F(PlayTest, TheFirstPlayStartsInTheMainFolderWithTheExactCommandLineAndIsRecorded) {
    tovrin_test::ScopedCapture capture;
    sign_in("Hero", "s3cret");
    ASSERT_TRUE(play("Hero"));

    const auto running = clients();
    ASSERT_EQ(running.size(), 1u);
    const auto& client = running[0];
    EXPECT_EQ(client.user, "Hero");
    EXPECT_EQ(client.world, "eu2.drakensang.com");
    EXPECT_EQ(client.world_name, "Europe 2");
    EXPECT_EQ(client.env, Environment::Production);
    EXPECT_EQ(client.root, folder);
    // The start time is in seconds from the clock; a minute of slack keeps a slow machine from
    // failing the test.
    EXPECT_NEAR(static_cast<double>(client.started), static_cast<double>(std::time(nullptr)), 60.0);

    const auto start = wait_for_stand_in(folder, client.pid);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->program, (dlcache_dir(folder) / "dro_client64.exe").string());
    EXPECT_EQ(start->cwd, dlcache_dir(folder).string());
    EXPECT_EQ(start->temp, folder.string());
    EXPECT_EQ(start->tmp, folder.string());
    EXPECT_EQ(start->args, first_play_args());

    const auto sent = f.events.of("clients");
    ASSERT_EQ(sent.size(), 1u);
    // The outermost braces make an array with one object. Comparing the dumps also fixes the order
    // of the keys.
    EXPECT_EQ(sent[0].dump(), nlohmann::ordered_json({{{"pid", client.pid},
                                                       {"user", "Hero"},
                                                       {"world", "eu2.drakensang.com"},
                                                       {"worldName", "Europe 2"},
                                                       {"env", "production"},
                                                       {"started", client.started}}})
                                  .dump());
    EXPECT_TRUE(f.events.of("notice").empty());

    // The environment's profile is made and saved with the account, the world and its game server.
    const auto profile = settings_snapshot(*f.state).profiles.at(Environment::Production);
    EXPECT_EQ(profile.last_account, "Hero");
    EXPECT_EQ(profile.last_world, "eu2.drakensang.com");
    // The address is the play page's "-ip" value, kept under the world it belongs to.
    EXPECT_EQ(profile.game_servers,
              (std::map<std::string, std::string>{{"eu2.drakensang.com", "203.0.113.7:3000"}}));
    // Loads the settings from disk again, so the saved profile is compared and not only the one in
    // memory.
    EXPECT_EQ(tovrin_launcher::settings::load_settings(f.home / "config")
                  .settings.profiles.at(Environment::Production),
              profile);

    EXPECT_EQ(capture.sink().with_message("game session minted").size(), 1u);
    EXPECT_EQ(capture.sink().with_message("game client started").size(), 1u);
    // The session was alive: no login went to the portal.
    EXPECT_EQ(fake.login_posts().size(), 1u);
}

TEST_F(PlayTest, ASecondAccountPlaysFromSandboxOneWithMultipleAndTheirUserNamesStayAsTyped) {
    tovrin_test::ScopedCapture capture;
    sign_in("Hero", "s3cret");
    sign_in("Sidekick", "pw2");
    // Hero goes first and takes the main folder, which leaves sandbox 1 for the second play.
    ASSERT_TRUE(play("Hero"));
    // Sessions are found by the lower-cased name; the client keeps the name as typed.
    ASSERT_TRUE(play("SIDEKICK", "eu1.drakensang.com"));

    const auto running = clients();
    ASSERT_EQ(running.size(), 2u);
    const auto sandbox = folder / "sandbox" / "1";
    EXPECT_EQ(running[1].user, "SIDEKICK");
    EXPECT_EQ(running[1].world_name, "Europe 1");
    EXPECT_EQ(running[1].root, sandbox);

    const auto start = wait_for_stand_in(sandbox, running[1].pid);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->cwd, dlcache_dir(sandbox).string());
    EXPECT_EQ(start->temp, sandbox.string());
    EXPECT_EQ(start->tmp, sandbox.string());
    auto expected = first_play_args();
    // Index 18 lies between "-h 480" and "-cdnurl", so the flag goes after the window size and
    // before the streaming address.
    expected.insert(expected.begin() + 18, "-multiple");
    EXPECT_EQ(start->args, expected);
    // The sandbox got the prepared folder's files.
    EXPECT_TRUE(stdfs::exists(sandbox / "DSOClient" / toc_file().filename()));

    const auto extra = capture.sink().with_message("extra client runs from its own cache");
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(*extra[0].field("sandbox"), "1");
    // The latest list holds both clients; the one sent after Hero's play held only the first.
    EXPECT_EQ(f.events.of("clients").back().size(), 2u);
    // The later play replaces the remembered account, in the spelling the player typed.
    EXPECT_EQ(settings_snapshot(*f.state).profiles.at(Environment::Production).last_account, "SIDEKICK");
}

TEST_F(PlayTest, AClientStartedByHandInTheMainFolderSendsThePlayToASandbox) {
    // The client is in no list, so only the scan of running processes can show that the main
    // folder is taken.
    start_by_hand(folder);
    sign_in("Hero", "s3cret");
    ASSERT_TRUE(play("Hero"));
    const auto running = clients();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].root, folder / "sandbox" / "1");
    const auto start = wait_for_stand_in(folder / "sandbox" / "1", running[0].pid);
    ASSERT_TRUE(start);
    // Alone in the list, but not in the main folder.
    EXPECT_NE(std::ranges::find(start->args, "-multiple"), start->args.end());
}

TEST_F(PlayTest, WithSeventeenClientsRunningTheNextPlayIsTooManyAndStartsNothing) {
    sign_in("Hero", "s3cret");
    {
        std::lock_guard lock(f.state->clients_mutex);
        // Slots 0 to 16 make 17 entries: the main folder and all sixteen sandboxes. No process
        // runs from these folders, so they count as busy through the list alone.
        for (std::uint8_t slot = 0; slot <= 16; ++slot) {
            auto handle = std::make_shared<ClientProcess>();
            handle->process = std::make_shared<IdleProcess>(900000u + slot);
            f.state->clients.push_back(RunningClient{"Other", "eu1.drakensang.com", "Europe 1",
                                                     900000u + slot, 0, Environment::Production,
                                                     client_location(folder, slot), handle});
        }
    }
    const auto answer = play("Hero");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CommandError::local("too many games are running"));
    EXPECT_EQ(clients().size(), 17u);
    // The entries were put in directly, without an event, so a list sent here could only come from
    // the refused play.
    EXPECT_TRUE(f.events.of("clients").empty());
    EXPECT_FALSE(stdfs::exists(folder / "stand-in.txt"));
    // A refused play must not remember the account or the world either.
    EXPECT_FALSE(settings_snapshot(*f.state).profiles.contains(Environment::Production));
}

TEST_F(PlayTest, EachReadinessFailureAnswersItsTextWithoutAskingThePortal) {
    sign_in("Hero", "s3cret");
    // Signing in has already fetched portal pages; clearing them lets the count of play requests
    // start at zero.
    fake.server().clear_requests();
    const std::string preparing = "the game files are still being prepared";
    const std::string missing = "Game files were missing. Restoring them; the game starts once they are in.";
    // "arrange" breaks one thing in a client that is otherwise ready. Stages that cannot play yet
    // are only refused, while missing files also start a new preparation. In the last case the
    // prepared key changes but the file on disk still carries the old key in its name, so it
    // counts as missing.
    const struct {
        std::string name;
        std::function<void()> arrange;
        std::string message;
        bool restarts;
    } cases[] = {
        {"nothing prepared",
         [&] {
             std::lock_guard lock(f.state->preparation_mutex);
             f.state->preparation.prepared.reset();
         },
         preparing, false},
        {"connecting", [&] { set_prepared(Stage::Connecting); }, preparing, false},
        {"installing", [&] { set_prepared(Stage::Installing); }, preparing, false},
        {"indexing", [&] { set_prepared(Stage::Indexing); }, preparing, false},
        {"required", [&] { set_prepared(Stage::Required); }, preparing, false},
        {"failed", [&] { set_prepared(Stage::Failed); }, preparing, false},
        {"no game client", [&] { stdfs::remove(dlcache_dir(folder) / "dro_client64.exe"); }, missing, true},
        {"no table of contents", [&] { stdfs::remove(toc_file()); }, missing, true},
        {"another content version's table of contents",
         [&] { set_prepared(Stage::Ready, *tovrin_net::parse_md5_hex("ffeeddccbbaa99887766554433221100")); },
         missing, true},
    };
    for (const auto& c : cases) {
        // These steps repair whatever the previous case removed, so each case differs from a
        // playable client by its own change only.
        set_prepared(Stage::Ready);
        tovrin_test::install_stand_in_client(dlcache_dir(folder));
        tovrin_test::write_file(toc_file(), "toc");
        c.arrange();
        // Opened after the case is set up and closed with it, so the warnings counted are those of
        // this one play.
        tovrin_test::ScopedCapture capture;
        const auto answer = play("Hero");
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), CommandError::not_ready(c.message)) << c.name;
        // The readiness check comes before the portal is asked for anything, so a refusal costs no
        // request and no game session.
        EXPECT_EQ(play_requests(), 0u) << c.name;
        EXPECT_TRUE(clients().empty()) << c.name;
        const auto warned =
            capture.sink().with_message("game files went missing since the last check; preparing again");
        EXPECT_EQ(warned.size(), c.restarts ? 1u : 0u) << c.name;
        {
            // A restarted preparation may be running at this moment and changing the same fields.
            std::lock_guard lock(f.state->preparation_mutex);
            // A restart forgets the prepared client and starts a new preparation.
            EXPECT_EQ(f.state->preparation.task.has_value(), c.restarts) << c.name;
            // In the first case the arrangement itself removed the prepared client. The other
            // refusals without a restart leave it in place.
            EXPECT_EQ(!f.state->preparation.prepared, c.restarts || c.name == "nothing prepared") << c.name;
        }
        // Ends the restarted preparation before the next round; otherwise it could overwrite the
        // state that round sets up.
        stop_preparation();
    }
    // A restart for missing files is told through the error alone; the notice belongs to a content
    // update.
    EXPECT_TRUE(f.events.of("notice").empty());
}

TEST_F(PlayTest, APausedPreparationStillPlays) {
    sign_in("Hero", "s3cret");
    // Paused counts as playable, unlike Connecting, Installing, Indexing, Required and Failed in
    // the table above.
    set_prepared(Stage::Paused);
    EXPECT_TRUE(play("Hero"));
    EXPECT_EQ(clients().size(), 1u);
}

TEST_F(PlayTest, StopAndRestartSendTheClientListAtEachChange) {
    sign_in("Hero", "s3cret");
    ASSERT_TRUE(play("Hero"));
    const auto first = clients().at(0);
    ASSERT_TRUE(wait_for_stand_in(folder, first.pid));

    // The launch has already put a watcher on this process, so the stop and the watcher will each
    // send a list.
    auto stopped = rt::block_on(f.executor(), stop_client_process(f.state, first.pid)).value();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, (StoppedClient{"Hero", "eu2.drakensang.com", "Europe 2"}));
    EXPECT_TRUE(clients().empty());
    // The watcher sees the end and sends the list once more.
    ASSERT_TRUE(eventually([&] { return f.events.of("clients").size() >= 3; }));

    // A restart plays again with the stopped client's account and world, in the freed main folder.
    ASSERT_TRUE(play(stopped->user, stopped->world));
    const auto second = clients();
    ASSERT_EQ(second.size(), 1u);
    // The restart is a new process, not the old one taken up again.
    EXPECT_NE(second[0].pid, first.pid);
    // The stopped client no longer holds the main folder, so this play needs no sandbox.
    EXPECT_EQ(second[0].root, folder);
    const auto start = wait_for_stand_in(folder, second[0].pid);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->args, first_play_args());

    std::vector<std::size_t> sizes;
    for (const auto& list : f.events.of("clients")) {
        sizes.push_back(list.size());
    }
    // One client after the play, none after the stop, none again from the watcher, one after the
    // restart. The wait for three events before the second play is what makes this order certain.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 0, 0, 1}));
}

TEST_F(PlayTest, TwoPlaysAtOnceTakeTurnsOnThePlayLockAndNeverShareAFolder) {
    sign_in("Hero", "s3cret");
    sign_in("Sidekick", "pw2");
    // The test holds the lock itself, so both launches run up to it and stop there.
    std::optional<rt::AsyncMutex::Guard> held = f.state->play_lock.try_lock();
    ASSERT_TRUE(held);
    auto first =
        rt::spawn(f.executor(), [this] { return launch_game(f.state, "Hero", "eu2.drakensang.com"); });
    auto second =
        rt::spawn(f.executor(), [this] { return launch_game(f.state, "Sidekick", "eu2.drakensang.com"); });
    // Both have their game sessions and wait for the lock; neither has started anything.
    ASSERT_TRUE(eventually([&] { return f.state->play_lock.waiting() == 2; }));
    EXPECT_TRUE(clients().empty());
    // Each launch asked for its play page before it reached the lock; only choosing the folder and
    // starting the client wait for their turn.
    EXPECT_EQ(fake.server().count("/en/play"), 2u);
    // Letting go admits one launch, and the other follows when the first has finished. The second
    // then finds the main folder taken.
    held.reset();

    // Two layers come off here: that of block_on and that of the joined task. What is left is the
    // answer of the launch.
    auto one = rt::block_on(f.executor(), first.join()).value().value();
    auto two = rt::block_on(f.executor(), second.join()).value().value();
    ASSERT_TRUE(one && two);
    const auto running = clients();
    ASSERT_EQ(running.size(), 2u);
    // Compared as sets, because either account may get the lock first. What matters is that the
    // two folders differ.
    EXPECT_EQ((std::set<stdfs::path>{running[0].root, running[1].root}),
              (std::set<stdfs::path>{folder, folder / "sandbox" / "1"}));
}

TEST_F(PlayTest, ASessionThatLapsedBeforeThePlayPageIsDroppedAndSignedInOnceMore) {
    sign_in("Hero", "s3cret");
    // The welcome page still shows the account signed in, the play page shows the login form.
    fake.on_page("play", [launcher = tovrin_test::portal_fixture("launcher.html")](
                             const RecordedRequest&, bool) { return Reply::text(launcher, "text/html"); });
    tovrin_test::ScopedCapture capture;
    // The play takes the login form as a sign that the session has ended, drops it and tries to
    // sign in again.
    const auto answer = play("Hero");
    ASSERT_FALSE(answer);
    // Without a saved password the second sign-in has nothing to sign in with.
    EXPECT_EQ(answer.error(), CommandError::needs_password("Hero"));
    EXPECT_EQ(capture.sink().with_message("session lapsed before launch, logging in again").size(), 1u);
    // The lapsed session must not stay behind, or the next play would find it and fail in the same
    // way.
    EXPECT_TRUE(f.state->sessions.empty());
    // The second sign-in fails before the play page could be asked for again.
    EXPECT_EQ(fake.server().count("/en/play"), 1u);
    EXPECT_TRUE(clients().empty());
}

TEST_F(PlayTest, PortalFailuresAnswerTheirTextAndStartNothing) {
    sign_in("Hero", "s3cret");
    // An unknown world fails against the normal play page. In the second case "-rootkey" has no
    // value, and in the third "34" follows a complete pair and so belongs to no argument.
    const struct {
        std::string world;
        std::optional<std::string> play_page;
        CommandError error;
    } cases[] = {
        {"eu9.drakensang.com", std::nullopt, CommandError::network("unknown world eu9.drakensang.com")},
        {"eu2.drakensang.com",
         tovrin_test::play_page_with(std::string("-sid ") + std::string(kSid) + " -rootkey"),
         CommandError::network("the play page gave no -rootkey")},
        {"eu2.drakensang.com", tovrin_test::play_page_with("-sid 12 34"),
         CommandError::network("stray value without an argument name")},
    };
    for (const auto& c : cases) {
        // A page once set stays for the cases after it, so the case that needs the normal page has
        // to come first.
        if (c.play_page) {
            fake.set_play_page(*c.play_page);
        }
        const auto answer = play("Hero", c.world);
        ASSERT_FALSE(answer) << c.world;
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_TRUE(clients().empty());
    EXPECT_TRUE(f.events.of("clients").empty());
    // The profile is written only for a play that started a client.
    EXPECT_FALSE(settings_snapshot(*f.state).profiles.contains(Environment::Production));
    // The session is still there: none of these was the portal ending it.
    EXPECT_EQ(f.state->sessions.size(), 1u);
}

TEST_F(PlayTest, WithoutASessionThePlayNeedsThePassword) {
    // Neither a session nor a saved password exists, so the error carries the account name the
    // password is needed for.
    const auto answer = play("Hero");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CommandError::needs_password("Hero"));
}

TEST_F(PlayTest, WithoutASessionThePlaySignsInWithTheSavedPassword) {
    // Saved under the same environment and name the play will use; this is the one difference from
    // the test before.
    ASSERT_TRUE(
        tovrin_launcher::vault::save_password(f.credentials, Environment::Production, "Hero", "s3cret"));
    ASSERT_TRUE(play("Hero"));
    EXPECT_EQ(clients().size(), 1u);
    // The new session is kept, so a further play would not have to sign in.
    EXPECT_EQ(f.state->sessions.size(), 1u);
}

TEST_F(PlayTest, ANewerContentVersionStreamsFromThePortalsRootAndRestartsThePreparation) {
    sign_in("Hero", "s3cret");
    // The prepared key now differs from the root key on the play page, which is how a content
    // update shows itself.
    set_prepared(Stage::Ready, *tovrin_net::parse_md5_hex("ffeeddccbbaa99887766554433221100"));
    // The table of contents for the prepared key has to exist, or the play would be refused for
    // missing files before it could compare the versions.
    tovrin_test::write_file(folder / "DSOClient" /
                                tovrin_net::store::flat_cache_name(
                                    "__toc", *tovrin_net::parse_md5_hex("ffeeddccbbaa99887766554433221100")),
                            "toc");
    ASSERT_TRUE(play("Hero"));
    const auto start = wait_for_stand_in(folder, clients().at(0).pid);
    ASSERT_TRUE(start);
    // The mirrors were prepared for the other version, so the line keeps the portal's own root and
    // has no "-cdnurl".
    EXPECT_EQ(start->args,
              (Args{"-sid", std::string(kSid), "-rootkey", std::string(kRootKey), "-rooturl",
                    "httpnz://dl.drakensang.com/cdndata", "-ip", "203.0.113.7:3000", "-accid", "48151623",
                    "-instanceid", "42", "-language", "en", "-w", "768", "-h", "480"}));
    const auto notices = f.events.of("notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].dump(), R"({"error":false,"text":"A content update is out; fetching it"})");
    // The new preparation is already under way, so its fields are read under the lock.
    std::lock_guard lock(f.state->preparation_mutex);
    EXPECT_TRUE(f.state->preparation.task);
    // The outdated client is forgotten at once, so it cannot serve another play while the update
    // is fetched.
    EXPECT_FALSE(f.state->preparation.prepared);
}

TEST_F(PlayTest, HideOnLaunchMinimisesTheWindowAndAFailureIsOnlyLogged) {
    sign_in("Hero", "s3cret");
    sign_in("Sidekick", "pw2");
    {
        // Three settings change together: the window is to be minimised, fullscreen replaces the
        // compact size, and streaming from a mirror is off.
        std::lock_guard lock(f.state->settings_mutex);
        f.state->settings.hide_on_launch = true;
        f.state->settings.window = Window::fullscreen();
        f.state->settings.fast_streaming = false;
    }
    auto window = std::make_shared<RecordingWindow>();
    f.state->main_window = window;
    ASSERT_TRUE(play("Hero"));
    EXPECT_EQ(window->minimized, 1);
    const auto start = wait_for_stand_in(folder, clients().at(0).pid);
    ASSERT_TRUE(start);
    // Fullscreen puts one flag where the size would be, so there is no "-w" or "-h". With
    // streaming off the root stays the portal's and "-cdnurl" is missing.
    EXPECT_EQ(start->args, (Args{"-sid", std::string(kSid), "-rootkey", std::string(kRootKey), "-rooturl",
                                 "httpnz://dl.drakensang.com/cdndata", "-ip", "203.0.113.7:3000", "-accid",
                                 "48151623", "-instanceid", "42", "-language", "en", "-fullscreen"}));

    // This window refuses each call with the given text, which must come back in the log entry.
    auto refusing = std::make_shared<RecordingWindow>("no window manager");
    f.state->main_window = refusing;
    tovrin_test::ScopedCapture capture;
    // The game is already running by then, so the refusal must not turn the play into a failure.
    ASSERT_TRUE(play("Sidekick"));
    EXPECT_EQ(refusing->minimized, 1);
    const auto logged = capture.sink().with_message("window not minimized");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, tovrin_core::log::Level::Debug);
    EXPECT_EQ(*logged[0].field("error"), "no window manager");
}

TEST_F(PlayTest, AClientThatCannotStartIsALocalErrorAndNothingIsRecorded) {
    sign_in("Hero", "s3cret");
    // A file the system cannot execute under the client's name (not a script: a script runs through its
    // interpreter whatever its permissions).
    const auto program = dlcache_dir(folder) / "dro_client64.exe";
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would run on into "ELF" and mean another character.
    tovrin_test::write_file(program, "\x7f"
                                     "ELF not really");
    // The file exists, so the readiness check passes, but it lacks the execute permission and
    // starting it fails with system error 13.
    stdfs::permissions(program, stdfs::perms::owner_read | stdfs::perms::owner_write);
    const auto answer = play("Hero");
    ASSERT_FALSE(answer);
    // The message names the program and then the system's own error, and it is a local error
    // because the portal had no part in it.
    EXPECT_EQ(answer.error(), CommandError::local(program.string() + ": Permission denied (os error 13)"));
    // Client entry, event and profile all come after a successful start, so a failed one leaves
    // none of them.
    EXPECT_TRUE(clients().empty());
    EXPECT_TRUE(f.events.of("clients").empty());
    EXPECT_FALSE(settings_snapshot(*f.state).profiles.contains(Environment::Production));
}

} // namespace
