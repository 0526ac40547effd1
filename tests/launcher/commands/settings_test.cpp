// The settings and state commands through the dispatcher: bootstrap, save_settings, pause, resume,
// dismiss_settings_import, open_url, open_content_folder and focus_client.
#include "launcher/commands/settings.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/state/preparation.hpp"
#include "tests/launcher/commands/command_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/faulty_fs.hpp"
#include "tests/support/https_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace tovrin_launcher::commands;
using tovrin_core::env::Environment;
using tovrin_launcher::dto::Prep;
using tovrin_launcher::dto::Stage;

// The portal answers nothing but 404 (or hangs, when a test wants a preparation that keeps running), so
// every preparation ends quickly in "failed" without leaving the machine.
struct LocalPortal {
    // Declared before `network`, which is built from it.
    tovrin_test::HttpsServer server;
    tovrin_test::ScopedTestNetwork network{server};
    tovrin_test::FaultyFs fs;
};

// The order of the bases matters: LocalPortal is built before CommandFixture and destroyed after
// it, so the server, the network and the file system exist whenever the launcher's services use
// them.
class SettingsCommands : public ::testing::Test, public LocalPortal, public tovrin_test::CommandFixture {
  protected:
    // Takes the services of the test network but swaps in the faulty file system, so a test can
    // make a chosen write or folder creation fail. Only a pointer is handed over, and `fs` stays
    // owned by LocalPortal.
    SettingsCommands()
        : CommandFixture([this] {
              auto services = network.services();
              services.fs = &fs;
              return services;
          }) {}

    // The stored settings as the page holds them, with one member replaced.
    Json settings_with(const std::string& key, Json value) {
        // Starts from the current settings, not from defaults, so changes made by earlier saves in
        // the same test are sent along again.
        Json json;
        to_json(json, tovrin_launcher::state::settings_snapshot(*state));
        json[key] = std::move(value);
        return json;
    }

    // Sends the record the way the page does, under the key `settings`, and returns the whole
    // answer as text.
    std::string save(const Json& settings) {
        return answer_line("save_settings", Json{{"settings", settings}}.dump());
    }

    // The stages of the "prep" events sent since the test began, oldest first. Callers compare the
    // whole list, or remember its size to look only at what came later.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& prep : events.of("prep")) {
            out.push_back(prep["stage"].get<std::string>());
        }
        return out;
    }

    // Waits until every preparation started so far has ended (each one started ends in "failed" here).
    void wait_for_preparations(std::size_t started) {
        // `started` is a running total for the test, not the number since the last call. A
        // preparation stopped by "pause" does not end in "failed" and must not be counted in it.
        EXPECT_TRUE(tovrin_test::eventually([&] {
            const auto seen = stages();
            return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "failed")) >= started;
        }));
    }

    // Reads the file on disk, so a test can tell what was really stored from what the launcher
    // merely holds in memory.
    std::string stored_file() const { return tovrin_test::read_file(home / "config" / "settings.toml"); }
};

// Covers the accounts of several environments at once: the list in the answer is not limited to
// the current one, which is Stablebuild here and has no accounts.
TEST_F(SettingsCommands, BootstrapBeforeAnyPreparation) {
    {
        std::lock_guard lock(state->settings_mutex);
        state->settings.env = Environment::Stablebuild;
        auto& profile = state->settings.profiles[Environment::Production];
        profile.accounts = {"Alice", "bob", "Carl"};
        // Ids are keyed by lower-case name, so "Alice" finds 5 under "alice". Carl has no entry
        // and is answered with a null id, and so is the alice of Dailybuild, because ids belong to
        // one environment.
        profile.account_ids = {{"alice", 5}, {"bob", 6}};
        state->settings.profiles[Environment::Dailybuild].accounts = {"alice"};
    }
    // A session that knows the account id wins over the stored one; a session without an id keeps it.
    state->sessions[{Environment::Production, "bob"}].account_id = 7;
    state->sessions[{Environment::Production, "alice"}].host = "ams1.drakensang.com";
    // A session whose account is in no profile: it must not add a row to the account list.
    state->sessions[{Environment::Bigfeature, "nobody"}].account_id = 9;

    // The settings part of the expected answer is produced from the state itself, so this test
    // does not depend on the default values. Only the members around it are spelled out.
    Json settings;
    to_json(settings, tovrin_launcher::state::settings_snapshot(*state));
    EXPECT_EQ(
        answer_line("bootstrap", "{}"),
        fmt::format(
            R"({{"ok":{{"version":"0.1.6","settings":{},"accounts":[)"
            R"({{"user":"Alice","env":"production","accountId":5,"remembered":false,"online":true}},)"
            R"({{"user":"bob","env":"production","accountId":7,"remembered":false,"online":true}},)"
            R"({{"user":"Carl","env":"production","accountId":null,"remembered":false,"online":false}},)"
            R"({{"user":"alice","env":"dailybuild","accountId":null,"remembered":false,"online":false}}],)"
            R"("environments":["production","stablebuild","bigfeature","dailybuild","splitdings"],)"
            R"("prep":{{"env":"stablebuild","stage":"connecting","mirror":null,"error":null,"canPlay":false}}}}}})",
            settings.dump()));
    // Bootstrap just reads: it answers the initial "connecting" state without sending an event or
    // starting a preparation.
    EXPECT_TRUE(events.sent().empty());
}

TEST_F(SettingsCommands, BootstrapShowsTheLatestPrep) {
    // Emitting also records the value as the latest one, which is what bootstrap hands to a page
    // that opens after the event was sent.
    tovrin_launcher::state::emit_prep(*state, Prep{Environment::Production, Stage::Optional,
                                                   tovrin_launcher::dto::Mirror{"dl.drakensang.com", 512},
                                                   std::nullopt, true});
    const auto answer = call("bootstrap", "{}");
    ASSERT_TRUE(answer && std::holds_alternative<Ok>(*answer));
    EXPECT_EQ(
        std::get<Ok>(*answer).value["prep"].dump(),
        R"({"env":"production","stage":"optional","mirror":{"host":"dl.drakensang.com","kibPerSec":512},)"
        R"("error":null,"canPlay":true})");
    EXPECT_EQ(std::get<Ok>(*answer).value["accounts"].dump(), "[]");
}

// The rows run one after another on the same launcher, so each save differs from the stored
// settings in the one member under test, and a restart can only come from that member.
TEST_F(SettingsCommands, OnlyAContentSetupChangeRestartsThePreparation) {
    const auto other_root = (home / "elsewhere").string();
    const struct {
        std::string key;
        Json value;
        bool restarts;
    } cases[] = {
        {"lang", "de", false},
        {"window", Json{{"mode", "windowed"}, {"width", 1280}, {"height", 720}}, false},
        {"fastStreaming", false, false},
        {"hideOnLaunch", true, false},
        {"scope", "complete", true},
        {"parallel", 4, true},
        {"env", "dailybuild", true},
        {"contentRoot", other_root, true},
    };
    // Counts the restarts expected so far. It is 0 through the first four rows and reaches 4 with
    // the last, and the preparation's generation has to follow it exactly.
    std::size_t started = 0;
    for (const auto& c : cases) {
        const Json sent = settings_with(c.key, c.value);
        const auto before = stages();
        // The answer must repeat the record unchanged, so the values in the table have to lie
        // within the allowed ranges; a clamped one would differ from what was sent.
        EXPECT_EQ(save(sent), (Json{{"ok", sent}}.dump())) << c.key;
        EXPECT_EQ(tovrin_launcher::state::settings_snapshot(*state),
                  *tovrin_launcher::dto::read_settings_arg(sent))
            << c.key;
        // Reading the file back shows that the saved member survives the trip through TOML and
        // that disk and memory agree.
        EXPECT_EQ(tovrin_launcher::settings::read_settings_file(stored_file()).settings,
                  tovrin_launcher::state::settings_snapshot(*state))
            << c.key;
        if (c.restarts) {
            ++started;
            // Lets the new preparation end before the next row, so that its late events are not
            // mistaken for those of the next save.
            wait_for_preparations(started);
        }
        // A restart is counted when it starts, so a save that wrongly restarts is seen at once.
        EXPECT_EQ(state->preparation.generation, started) << c.key;
        const auto after = stages();
        // Skips the stages seen before this save and counts the rest, so one restart shows as
        // exactly one "connecting" however many preparations ran earlier.
        const auto connecting = std::count(after.begin() + before.size(), after.end(), "connecting");
        EXPECT_EQ(connecting, c.restarts ? 1 : 0) << c.key;
    }
}

// The page sends the full record back, including members it does not own. The save has to take
// `lang` from it but ignore its accounts and its import flag, or a page with an old copy would
// wipe newer accounts.
TEST_F(SettingsCommands, SavingKeepsTheLaunchersOwnMembers) {
    {
        std::lock_guard lock(state->settings_mutex);
        state->settings.profiles[Environment::Production].accounts = {"Alice", "Bob"};
        state->settings.profiles[Environment::Production].last_account = "Bob";
        state->settings.import_offered = true;
    }
    Json sent = settings_with("lang", "fr");
    // Lacks Bob and the last account, as an outdated page would send it. If the launcher took this
    // over, both would be lost.
    sent["profiles"] = Json{{"production", {{"accounts", Json::array({"Alice"})}}}};
    sent["importOffered"] = false;
    const auto answer = call("save_settings", Json{{"settings", sent}}.dump());
    ASSERT_TRUE(answer && std::holds_alternative<Ok>(*answer));
    const Json& stored = std::get<Ok>(*answer).value;
    EXPECT_EQ(stored["lang"], "fr");
    EXPECT_EQ(stored["profiles"]["production"]["accounts"].dump(), R"(["Alice","Bob"])");
    EXPECT_EQ(stored["profiles"]["production"]["lastAccount"], "Bob");
    EXPECT_EQ(stored["importOffered"], true);
    EXPECT_EQ(tovrin_launcher::settings::read_settings_file(stored_file()).settings.profiles,
              tovrin_launcher::state::settings_snapshot(*state).profiles);
}

// Tells two treatments apart. A value the type can hold is corrected: 200 fits a u8 and becomes
// 32, and a width of 100 becomes 640. A value it cannot hold, such as 300 or -1, rejects the save.
TEST_F(SettingsCommands, ValuesOutOfRangeAreClampedOrRefusedNamingTheField) {
    // The expected replacement for a content root that is empty or relative.
    const std::string default_root = tovrin_launcher::settings::default_settings().content_root;
    const struct {
        std::string key;
        Json value;
        std::string answer; // the stored member, or the refusal
    } cases[] = {
        {"parallel", 0, "1"},
        {"parallel", 200, "32"},
        {"window", Json{{"mode", "windowed"}, {"width", 100}, {"height", 2000}},
         R"({"mode":"windowed","width":640,"height":2000})"},
        {"contentRoot", "relative/games", Json(default_root).dump()},
        {"contentRoot", "", Json(default_root).dump()},
        {"parallel", 300,
         "invalid args `settings` for command `save_settings`: invalid value: integer `300`, expected u8"},
        {"parallel", -1,
         "invalid args `settings` for command `save_settings`: invalid value: integer `-1`, expected u8"},
        {"env", "live",
         "invalid args `settings` for command `save_settings`: unknown variant `live`, expected one of "
         "`production`, `stablebuild`, `bigfeature`, `dailybuild`, `splitdings`"},
        {"fastStreaming", "yes",
         "invalid args `settings` for command `save_settings`: invalid type: string \"yes\", expected a "
         "boolean"},
    };
    for (const auto& c : cases) {
        const auto answer = call("save_settings", Json{{"settings", settings_with(c.key, c.value)}}.dump());
        ASSERT_TRUE(answer) << c.key;
        // The table does not say which kind of answer a row expects. The texts do: a refusal where
        // a stored value was expected, or the other way round, cannot match c.answer.
        if (const auto* ok = std::get_if<Ok>(&*answer)) {
            EXPECT_EQ(ok->value[c.key].dump(), c.answer) << c.key << " " << c.value;
        } else {
            ASSERT_TRUE(std::holds_alternative<Rejected>(*answer)) << c.key;
            // Compares only the beginning of the refusal, up to the length of the expected text,
            // so whatever may follow it is left open.
            EXPECT_EQ(std::get<Rejected>(*answer).text.substr(0, c.answer.size()), c.answer)
                << c.key << " " << c.value;
        }
    }
    // A record that lacks a member is refused whole.
    Json partial = settings_with("lang", "de");
    // Missing members are not filled from the stored settings or the defaults, so a page always
    // has to send the complete record.
    partial.erase("scope");
    EXPECT_EQ(save(partial),
              R"({"rejected":"invalid args `settings` for command `save_settings`: missing field `scope`"})");
}

// The settings are written before they take effect: when the write fails, memory keeps the old
// values and no preparation starts, so the launcher never runs with settings that are not on disk.
TEST_F(SettingsCommands, AFailedWriteKeepsTheOldSettingsAndThePreparation) {
    const auto old_settings = tovrin_launcher::state::settings_snapshot(*state);
    fs.fail(tovrin_test::FaultyFs::Op::Write, "settings.toml", EIO);
    const auto line = save(settings_with("scope", "complete"));
    // The error names the ".tovrin-part" file because the text is written there first and not
    // straight into settings.toml. The fault set for "settings.toml" still applies, as that name
    // is part of the path.
    const Json refused = {{"kind", "local"},
                          {"message", fmt::format("{}: Input/output error (os error 5)",
                                                  (home / "config" / "settings.toml.tovrin-part").string())}};
    EXPECT_EQ(line, Json({{"err", refused}}).dump());
    EXPECT_EQ(tovrin_launcher::state::settings_snapshot(*state), old_settings);
    EXPECT_EQ(state->preparation.generation, 0u);
    fs.clear_faults();
    // Asks again through a command, to show that the page too gets the old scope, "full", and not
    // the refused "complete".
    const auto bootstrapped = call("bootstrap", "{}");
    ASSERT_TRUE(bootstrapped && std::holds_alternative<Ok>(*bootstrapped));
    EXPECT_EQ(std::get<Ok>(*bootstrapped).value["settings"]["scope"], "full");
    EXPECT_TRUE(events.of("prep").empty());
}

// Pausing goes by the latest state: it emits "paused" from any state tried here but "ready", which
// it leaves alone.
TEST_F(SettingsCommands, PauseShowsPausedUnlessReady) {
    const std::string paused =
        R"({"env":"production","stage":"paused","mirror":null,"error":null,"canPlay":true})";
    // Nothing ran yet: paused, and again on a second pause.
    EXPECT_EQ(answer_line("pause", "{}"), R"({"ok":null})");
    EXPECT_EQ(answer_line("pause", "{}"), R"({"ok":null})");
    ASSERT_EQ(events.of("prep").size(), 2u);
    EXPECT_EQ(events.of("prep")[0].dump(), paused);
    EXPECT_EQ(events.of("prep")[1].dump(), paused);

    // After a failure: paused, without the error, keeping the mirror.
    tovrin_launcher::state::emit_prep(*state,
                                      Prep{Environment::Production, Stage::Failed,
                                           tovrin_launcher::dto::Mirror{"m.example", 3}, "boom", false});
    EXPECT_EQ(answer_line("pause", "{}"), R"({"ok":null})");
    EXPECT_EQ(
        events.of("prep").back().dump(),
        R"({"env":"production","stage":"paused","mirror":{"host":"m.example","kibPerSec":3},"error":null,)"
        R"("canPlay":true})");

    // A finished preparation stays ready and nothing is emitted.
    tovrin_launcher::state::emit_prep(
        *state, Prep{Environment::Production, Stage::Ready, std::nullopt, std::nullopt, true});
    // Counted after emit_prep, whose own event is included, so any further event could only come
    // from the pause.
    const auto emitted = events.of("prep").size();
    EXPECT_EQ(answer_line("pause", "{}"), R"({"ok":null})");
    EXPECT_EQ(events.of("prep").size(), emitted);
    EXPECT_EQ(tovrin_launcher::state::prep_snapshot(*state).stage, Stage::Ready);
}

TEST_F(SettingsCommands, PauseStopsARunningPreparationAndResumeStartsANewOne) {
    // A request that is never answered keeps the preparation running, so there is something for
    // the pause to stop.
    server.otherwise([](const tovrin_test::RecordedRequest&) { return tovrin_test::Reply().hanging(); });
    EXPECT_EQ(answer_line("resume", "{}"), R"({"ok":null})");
    // Waits until the request is really open. Otherwise the later check for 0 open answers could
    // pass without any request having been given up.
    ASSERT_TRUE(tovrin_test::eventually([&] { return server.answers_in_progress() == 1; }));
    EXPECT_TRUE(state->preparation.task.has_value());

    EXPECT_EQ(answer_line("pause", "{}"), R"({"ok":null})");
    // The task is already gone when "pause" answers. Its request may take a moment longer to
    // close, which is why that is polled for below.
    EXPECT_FALSE(state->preparation.task.has_value());
    // The aborted task's request is given up.
    EXPECT_TRUE(tovrin_test::eventually([&] { return server.answers_in_progress() == 0; }));
    // There is no "failed" between the two: a stopped preparation must not report its broken
    // request as an error after the page was shown "paused".
    EXPECT_EQ(stages(), (std::vector<std::string>{"connecting", "paused"}));

    // Back to 404 before resuming, or the new preparation would hang like the first and the wait
    // below would run out.
    server.otherwise(
        [](const tovrin_test::RecordedRequest&) { return tovrin_test::Reply::with_status(404); });
    EXPECT_EQ(answer_line("resume", "{}"), R"({"ok":null})");
    // One, although two preparations were started: the first was paused and never reached
    // "failed".
    wait_for_preparations(1);
    EXPECT_EQ(stages(), (std::vector<std::string>{"connecting", "paused", "connecting", "failed"}));
}

// The flag has to reach both memory and disk, so that the offer does not return at the next start.
TEST_F(SettingsCommands, DismissingTheImportOfferIsStored) {
    EXPECT_EQ(answer_line("dismiss_settings_import", "{}"), R"({"ok":null})");
    EXPECT_TRUE(tovrin_launcher::state::settings_snapshot(*state).import_offered);
    EXPECT_TRUE(tovrin_launcher::settings::read_settings_file(stored_file()).settings.import_offered);
    // A save that fails is only logged: the answer stays null.
    fs.fail(tovrin_test::FaultyFs::Op::Write, "settings.toml", EIO);
    EXPECT_EQ(answer_line("dismiss_settings_import", "{}"), R"({"ok":null})");
}

TEST_F(SettingsCommands, OpenUrlOpensOnlyHttpsLinks) {
    const std::string refused = R"({"err":{"kind":"local","message":"only https links open"}})";
    const struct {
        std::string url;
        std::string answer;
    } cases[] = {
        {"https://www.drakensang.com/en/news", R"({"ok":null})"},
        {"https://", R"({"ok":null})"},
        {"HTTPS://www.drakensang.com/", refused},
        {"Https://www.drakensang.com/", refused},
        {"http://www.drakensang.com/", refused},
        {"https:/x", refused},
        {"https:", refused},
        {"", refused},
        {" https://www.drakensang.com/", refused},
        {"file:///etc/passwd", refused},
        {"/usr/bin/xterm", refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer_line("open_url", Json{{"url", c.url}}.dump()), c.answer) << c.url;
    }
    // The shell saw just the two accepted links, in order and unchanged; the refused ones were
    // stopped before reaching it.
    EXPECT_EQ(shell.opened(), (std::vector<std::string>{"https://www.drakensang.com/en/news", "https://"}));

    // An accepted link can still fail to open, and then the shell's own message is passed on to
    // the page.
    shell.fail_with("No application is registered as handling this file");
    EXPECT_EQ(answer_line("open_url", R"({"url":"https://www.drakensang.com/"})"),
              R"({"err":{"kind":"local","message":"No application is registered as handling this file"}})");
}

// Follows the folder through three outcomes: created and shown, created but not shown, and not
// created at all.
TEST_F(SettingsCommands, TheContentFolderIsCreatedAndShown) {
    const auto root = home / "games" / "tovrin";
    // Only the first six characters are compared, since the rest is the full settings record. The
    // changed root also starts a preparation, which the next line waits for so that it cannot
    // touch the folder while it is being removed.
    ASSERT_EQ(save(settings_with("contentRoot", root.string())).substr(0, 6), R"({"ok":)");
    wait_for_preparations(1);
    std::filesystem::remove_all(home / "games");

    EXPECT_EQ(answer_line("open_content_folder", "{}"), R"({"ok":null})");
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_EQ(shell.opened(), std::vector<std::string>{root.string()});

    shell.fail_with("Operation not supported");
    EXPECT_EQ(answer_line("open_content_folder", "{}"),
              R"({"err":{"kind":"local","message":"Operation not supported"}})");

    // The fault applies to the content root because "games" is part of its path. The folder exists
    // by now, yet the command still asks for its creation and reports the failure.
    fs.fail(tovrin_test::FaultyFs::Op::CreateDirs, "games", EACCES);
    // The raw string needs the delimiter x: the message contains a closing parenthesis followed by
    // a quote, which would end a plain raw string too early.
    EXPECT_EQ(answer_line("open_content_folder", "{}"),
              R"x({"err":{"kind":"local","message":"Permission denied (os error 13)"}})x");
    // The shell records a call even when it fails, which makes two. The third command stopped at
    // the folder and did not get that far.
    EXPECT_EQ(shell.opened().size(), 2u);
}

// A process without a window is a normal answer of false, not an error. A pid of -3 does not fit a
// u32 and is rejected before the window system is asked, so only 4242 and 99 show up there.
TEST_F(SettingsCommands, FocusClientAsksTheWindowSystem) {
    windows.add_window(4242);
    EXPECT_EQ(answer_line("focus_client", R"({"pid":4242})"), R"({"ok":true})");
    EXPECT_EQ(answer_line("focus_client", R"({"pid":99})"), R"({"ok":false})");
    EXPECT_EQ(
        answer_line("focus_client", R"({"pid":-3})"),
        R"({"rejected":"invalid args `pid` for command `focus_client`: invalid value: integer `-3`, expected u32"})");
    EXPECT_EQ(windows.asked(), (std::vector<std::uint32_t>{4242, 99}));
}

} // namespace
