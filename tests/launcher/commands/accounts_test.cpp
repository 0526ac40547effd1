// "accounts" and "remove_account" through the dispatcher: every environment's accounts with their ids, saved
// passwords and sessions, and forgetting one account with the case rules of names and keys.
#include "launcher/settings/settings.hpp"
#include "launcher/vault/vault.hpp"
#include "tests/launcher/commands/command_fixture.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/faulty_fs.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using tovrin_core::env::Environment;
using tovrin_launcher::commands::Json;
using tovrin_launcher::commands::Ok;
using tovrin_launcher::dto::Profile;

// Runs the commands against a state that the tests fill directly with profiles, sessions and
// credentials. File access goes through a faulty file system so that a save can be made to fail,
// while the other services stay the system's.
class AccountCommands : public ::testing::Test {
  protected:
    AccountCommands()
        : f([this] {
              auto services = tovrin_net::services::system_services();
              services.fs = &fs;
              return services;
          }) {}

    // A failed assertion leaves only this helper; the calling test is marked as failed but runs
    // on.
    void save(Environment env, std::string_view user, std::string_view password) {
        ASSERT_TRUE(tovrin_launcher::vault::save_password(f.credentials, env, user, password));
    }

    // A session as a sign-in leaves it; the commands here send nothing to the portal.
    void open_session(Environment env, const std::string& lower_user, std::optional<std::uint32_t> id) {
        // Indexing creates the session if there is none, so even a nullopt id leaves an entry and
        // the account is listed as online.
        f.state->sessions[{env, lower_user}].account_id = id;
    }

    // Creates an empty profile when the environment has none, so the mere call changes the
    // settings.
    Profile& profile(Environment env) { return f.state->settings.profiles[env]; }

    [[nodiscard]] bool has_session(Environment env, const std::string& lower_user) {
        // Also checks that the command has let go of the sessions by the time it answered; the
        // lock is held until the lookup is done.
        auto locked = f.state->sessions_mutex.try_lock();
        EXPECT_TRUE(locked.has_value());
        return f.state->sessions.contains({env, lower_user});
    }

    // Wraps a JSON array as the dispatcher's success line. The comparison is on text, so key order
    // and spacing count.
    [[nodiscard]] std::string ok(const std::string& accounts) const { return R"({"ok":)" + accounts + "}"; }

    // Reads the settings back from disk, which can differ from the state in memory when a save
    // failed.
    [[nodiscard]] tovrin_launcher::dto::Settings stored() const {
        return tovrin_launcher::settings::load_settings(f.home / "config").settings;
    }

    tovrin_test::FaultyFs fs;
    tovrin_test::CommandFixture f;
};

TEST_F(AccountCommands, ListsEveryEnvironmentInOrderWithIdsSavedPasswordsAndSessions) {
    // Profiles made in another order than the environments'.
    profile(Environment::Dailybuild).accounts = {"alice"};
    // Production is listed before dailybuild although its profile is filled later, and within a
    // profile the names keep this order.
    profile(Environment::Production).accounts = {"Alice", "bob", "Carl", "Dora"};
    profile(Environment::Production).account_ids = {{"alice", 5}, {"bob", 5}};
    profile(Environment::Stablebuild); // a profile without accounts lists nothing
    // A session that knows the id wins over the stored one; one without an id keeps the stored one.
    open_session(Environment::Production, "alice", 7);
    open_session(Environment::Production, "bob", std::nullopt);
    open_session(Environment::Bigfeature, "nobody", 9); // no profile lists it
    // Saved passwords are found by the lower-cased name, per environment; one that is no UTF-8 counts as
    // none.
    save(Environment::Production, "ALICE", "pw");
    // Saved for dailybuild only, so the Dora of production must show as not remembered.
    save(Environment::Dailybuild, "Dora", "pw");
    // The target uses the lower-cased name that the lookup uses, so the entry is found and it is
    // the unreadable bytes that make Carl not remembered.
    ASSERT_TRUE(f.credentials.write(
        tovrin_launcher::vault::credential_target(Environment::Production, "carl"), "Carl", "\xff\xfe"));

    EXPECT_EQ(
        f.answer_line("accounts", "{}"),
        ok(R"([{"user":"Alice","env":"production","accountId":7,"remembered":true,"online":true},)"
           R"({"user":"bob","env":"production","accountId":5,"remembered":false,"online":true},)"
           R"({"user":"Carl","env":"production","accountId":null,"remembered":false,"online":false},)"
           R"({"user":"Dora","env":"production","accountId":null,"remembered":false,"online":false},)"
           R"({"user":"alice","env":"dailybuild","accountId":null,"remembered":false,"online":false}])"));

    // A store that cannot be read counts as holding nothing.
    f.credentials.fail_reads(true);
    // Alice was remembered in the list above, so her flag has to flip while the command itself
    // still succeeds.
    const auto answer = f.call("accounts", "{}");
    ASSERT_TRUE(answer && std::holds_alternative<Ok>(*answer));
    for (const auto& account : std::get<Ok>(*answer).value) {
        EXPECT_FALSE(account["remembered"].get<bool>()) << account.dump();
    }
}

TEST_F(AccountCommands, RemoveForgetsNamesIgnoringAsciiCaseWithTheirPasswordSessionAndId) {
    {
        auto& p = profile(Environment::Production);
        // Two spellings of one name: a single removal of ALICE must take out both alice and Alice.
        p.accounts = {"alice", "Bob", "Alice", "\u00e9va"};
        p.account_ids = {{"alice", 5}, {"bob", 6}, {"\u00e9va", 8}};
        p.last_account = "alice";
        p.last_world = "eu1.drakensang.com";
        p.game_servers = {{"eu1.drakensang.com", "203.0.113.7:3000"}};
        profile(Environment::Dailybuild).accounts = {"Alice"};
    }
    save(Environment::Production, "alice", "pw");
    save(Environment::Dailybuild, "alice", "pw");
    open_session(Environment::Production, "alice", 5);
    open_session(Environment::Production, "\u00e9va", 8);
    open_session(Environment::Dailybuild, "alice", 11);

    // The answer is the list after the removal. Dailybuild's Alice keeps her password and takes id
    // 11 from her session, because only the named environment is touched.
    EXPECT_EQ(f.answer_line("remove_account", R"({"env":"production","user":"ALICE"})"),
              ok(R"([{"user":"Bob","env":"production","accountId":6,"remembered":false,"online":false},)"
                 R"({"user":"éva","env":"production","accountId":8,"remembered":false,"online":true},)"
                 R"({"user":"Alice","env":"dailybuild","accountId":11,"remembered":true,"online":true}])"));
    EXPECT_FALSE(has_session(Environment::Production, "alice"));
    EXPECT_TRUE(has_session(Environment::Dailybuild, "alice"));
    // Two passwords were saved and one is left, the one for dailybuild.
    EXPECT_EQ(f.credentials.items().size(), 1u);
    EXPECT_TRUE(f.credentials.items().contains(
        tovrin_launcher::vault::credential_target(Environment::Dailybuild, "alice")));

    // The last account stays unset here because it was the removed one, while the last world and
    // the game servers belong to the environment and survive.
    Profile expected;
    expected.accounts = {"Bob", "\u00e9va"};
    expected.account_ids = {{"bob", 6}, {"\u00e9va", 8}};
    expected.last_world = "eu1.drakensang.com";
    expected.game_servers = {{"eu1.drakensang.com", "203.0.113.7:3000"}};
    // The removal has to reach the state in memory and, checked next, the settings on disk.
    EXPECT_EQ(tovrin_launcher::state::settings_snapshot(*f.state).profiles.at(Environment::Production),
              expected);
    EXPECT_EQ(stored().profiles.at(Environment::Production), expected);

    // A capital that is not ASCII: the stored name stays, but its session and id, kept under the
    // lower-cased name, go.
    EXPECT_EQ(f.answer_line("remove_account", R"({"env":"production","user":"\u00c9VA"})"),
              ok(R"([{"user":"Bob","env":"production","accountId":6,"remembered":false,"online":false},)"
                 R"({"user":"éva","env":"production","accountId":null,"remembered":false,"online":false},)"
                 R"({"user":"Alice","env":"dailybuild","accountId":11,"remembered":true,"online":true}])"));
    // In the list above éva went from id 8 and online to no id and offline, though the name itself
    // is still there: ASCII case folding does not match É with é.
    EXPECT_FALSE(has_session(Environment::Production, "\u00e9va"));
}

TEST_F(AccountCommands, RemoveForAnEnvironmentWithoutProfileSavesAnEmptyOne) {
    // The same name exists in production, so a removal that ignored the environment would show up
    // as a missing Hero.
    profile(Environment::Production).accounts = {"Hero"};
    EXPECT_EQ(
        f.answer_line("remove_account", R"({"env":"splitdings","user":"Hero"})"),
        ok(R"([{"user":"Hero","env":"production","accountId":null,"remembered":false,"online":false}])"));
    const auto settings = stored();
    // The profile did not exist before the command; asking for its removal is enough to create it
    // and write it out.
    ASSERT_TRUE(settings.profiles.contains(Environment::Splitdings));
    EXPECT_EQ(settings.profiles.at(Environment::Splitdings), Profile{});
    EXPECT_EQ(settings.profiles.at(Environment::Production).accounts, std::vector<std::string>{"Hero"});
}

TEST_F(AccountCommands, RemoveKeepsTheRemovalInMemoryWhenTheSettingsCannotBeSaved) {
    profile(Environment::Production).accounts = {"Hero", "Sidekick"};
    // Nobody matches, yet the settings are still saved. This puts both names on disk as the
    // baseline for the failing save below.
    ASSERT_EQ(
        f.answer_line("remove_account", R"({"env":"production","user":"nobody"})"),
        ok(R"([{"user":"Hero","env":"production","accountId":null,"remembered":false,"online":false},)"
           R"({"user":"Sidekick","env":"production","accountId":null,"remembered":false,"online":false}])"));
    // Capturing starts after the successful save, so the one message counted below belongs to the
    // failed one.
    tovrin_test::ScopedCapture log;
    // Makes the rename for the settings file fail as on a full disk, which leaves the earlier file
    // in place.
    fs.fail(tovrin_test::FaultyFs::Op::Rename, "settings.toml", ENOSPC);

    // The failed save does not turn into a refusal: the answer already lacks Hero, and the failure
    // is only logged.
    EXPECT_EQ(
        f.answer_line("remove_account", R"({"env":"production","user":"hero"})"),
        ok(R"([{"user":"Sidekick","env":"production","accountId":null,"remembered":false,"online":false}])"));
    EXPECT_EQ(log.sink().with_message("settings not saved").size(), 1u);
    // Memory and disk now differ, since the file still lists both accounts.
    EXPECT_EQ(stored().profiles.at(Environment::Production).accounts,
              (std::vector<std::string>{"Hero", "Sidekick"}));
}

TEST_F(AccountCommands, RefusalsOfUnreadableArguments) {
    // Covers a missing key, an unknown environment name and a null where a string is needed. The
    // messages are compared whole, including the list of accepted environments.
    const struct {
        std::string args;
        std::string answer;
    } cases[] = {
        {R"({"env":"production"})", R"({"rejected":"invalid args `user` for command `remove_account`: )"
                                    R"(command remove_account missing required key user"})"},
        {R"({"env":"live","user":"Hero"})",
         R"({"rejected":"invalid args `env` for command `remove_account`: unknown variant `live`, expected )"
         R"(one of `production`, `stablebuild`, `bigfeature`, `dailybuild`, `splitdings`"})"},
        {R"({"env":"production","user":null})",
         R"({"rejected":"invalid args `user` for command )"
         R"(`remove_account`: invalid type: null, expected a string"})"},
    };
    // Gives the refused commands something to lose, so that a removal despite the refusal would be
    // noticed.
    profile(Environment::Production).accounts = {"Hero"};
    save(Environment::Production, "Hero", "pw");
    for (const auto& c : cases) {
        EXPECT_EQ(f.answer_line("remove_account", c.args), c.answer) << c.args;
    }
    // Nothing was forgotten.
    EXPECT_EQ(f.credentials.items().size(), 1u);
    EXPECT_EQ(
        tovrin_launcher::state::settings_snapshot(*f.state).profiles.at(Environment::Production).accounts,
        std::vector<std::string>{"Hero"});
}

TEST_F(AccountCommands, TheListWaitsForASignInThatHoldsTheSessions) {
    profile(Environment::Production).accounts = {"Hero"};
    // Stands for a sign-in in progress: while this lock is held the listing cannot read the
    // sessions.
    auto held = f.state->sessions_mutex.try_lock();
    ASSERT_TRUE(held);
    std::promise<tovrin_launcher::commands::Answer> listed;
    auto listing = listed.get_future();
    // The call returns true while the answer is still pending and arrives later through the
    // callback. It must not block here, because this same thread releases the lock.
    ASSERT_TRUE(
        f.dispatcher->handle("accounts", Json::object(), [&](auto a) { listed.set_value(std::move(a)); }));
    // Waits until the command is queued at the lock. Without this the next check could pass merely
    // because the listing had not started yet.
    ASSERT_TRUE(tovrin_test::eventually([&] { return f.state->sessions_mutex.waiting() == 1; }));
    // A wait of zero seconds only polls, so a timeout means that no answer has been given.
    EXPECT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // What the sign-in stored before it let go is in the list.
    open_session(Environment::Production, "hero", 3);
    // The session is stored before the release, so the waiting list must show id 3 and online; a
    // list put together before the wait would show neither.
    held->unlock();
    const auto answer = listing.get();
    ASSERT_TRUE(std::holds_alternative<Ok>(answer));
    EXPECT_EQ(std::get<Ok>(answer).value.dump(),
              R"([{"user":"Hero","env":"production","accountId":3,"remembered":false,"online":true}])");
}

} // namespace
