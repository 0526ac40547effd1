// "sign_in" and "sign_out" through the dispatcher against the fake portal: the exact answers, the password
// saving rules, the logout page and the sessions lock held across it.
#include "core/text/text.hpp"
#include "launcher/vault/vault.hpp"
#include "tests/launcher/commands/command_fixture.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_portal.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

namespace {

using tovrin_core::env::Environment;
using tovrin_launcher::commands::Json;
using tovrin_test::FakePortal;
using Saved = std::map<std::string, std::pair<std::string, std::string>>; // target -> (user, secret)

// The worlds of the fake portal's welcome page, as "sign_in" answers them.
constexpr std::string_view kWorlds =
    R"([{"host":"eu1.drakensang.com","name":"Europe 1","region":"Germany","group":"","active":false,)"
    R"("visited":false},{"host":"eu2.drakensang.com","name":"Europe 2","region":"France",)"
    R"("group":"Player versus Player","active":true,"visited":true},{"host":"test1.drakensang.com",)"
    R"("name":"Test 1","region":"","group":"Test","active":true,"visited":false},)"
    R"({"host":"test1.drakensang.com","name":"Test 1 again","region":"Nowhere","group":"Test",)"
    R"("active":false,"visited":false}])";
// Compared word for word as the message of a `loginRefused` error, so a change of this wording in
// the launcher has to be repeated here.
constexpr std::string_view kRefused = "The user name or password is wrong.";
// The launcher page's form cuts passwords to 16 characters; a longer one signs in with its first 16.
const std::string kLongPassword(2049, 'x');

// The value is pasted in as finished JSON text, without quoting or escaping, so ok("null") gives
// {"ok":null} and kWorlds is compared with its exact member order. The doubled braces are how fmt
// writes a literal brace.
std::string ok(std::string_view value) {
    return fmt::format(R"({{"ok":{}}})", value);
}
// Unlike ok(), this goes through Json, so quotes in the message would be escaped just as in a real
// answer.
std::string err(std::string_view kind, std::string_view message) {
    return Json{{"err", {{"kind", kind}, {"message", message}}}}.dump();
}
// A rejection is a bare string rather than a kind and a message: it stands for arguments that
// could not be read, not for a command that ran and failed.
std::string rejected(std::string_view text) {
    return Json{{"rejected", text}}.dump();
}

// A password of nullopt becomes a JSON null, so the key is still present. The case with a missing
// key and the one with a wrong type therefore spell out their JSON by hand.
std::string sign_in_args(std::string_view user, std::optional<std::string_view> password, bool remember) {
    return Json{
        {"user", user}, {"password", password ? Json(*password) : Json(nullptr)}, {"remember", remember}}
        .dump();
}

// A fresh launcher in front of a fresh portal that knows two accounts.
struct Portal {
    // "Long" is registered with 16 characters while the test types all 2049, so its login can
    // succeed only if the launcher cuts the password before posting it.
    Portal() {
        fake.add_account("Hero", "s3cret");
        fake.add_account("Long", kLongPassword.substr(0, 16));
    }

    // Writes to the credential store directly, without a command, so a test can begin with a saved
    // password and no session. The ASSERT leaves only this function when it fails; the calling
    // test goes on.
    void save(std::string_view user, std::string_view password) {
        ASSERT_TRUE(
            tovrin_launcher::vault::save_password(f.credentials, Environment::Production, user, password));
    }

    // Copies the store into plain pairs, so that a whole store can be compared with an expected
    // one in a single EXPECT_EQ, which also catches entries that should not be there.
    [[nodiscard]] Saved saved() const {
        Saved out;
        for (const auto& [target, item] : f.credentials.items()) {
            out[target] = {item.user, item.secret};
        }
        return out;
    }

    // Sessions are keyed by environment and lower-case name, so "Hero" and "HERO" both look up
    // "hero". The lock is tried, not awaited: a command that still held the sessions after
    // answering would fail the test here instead of hanging it.
    [[nodiscard]] bool has_session(Environment env, std::string_view user) {
        auto locked = f.state->sessions_mutex.try_lock();
        EXPECT_TRUE(locked.has_value());
        return f.state->sessions.contains({env, tovrin_core::text::to_lower(user)});
    }

    // Must stay declared before `f`, whose initializer asks it for services. Members are destroyed
    // in reverse order, so the launcher also goes away while its portal still exists.
    FakePortal fake;
    tovrin_test::CommandFixture f{[this] { return fake.services(); }};
};

// Runs each row against its own Portal, so no session, saved password or login count carries over
// from one case to the next.
TEST(SignInCommand, AnswersAndPasswordSaving) {
    struct Case {
        std::string name;
        // May be null when the case needs no preparation; the loop tests it before the call, since
        // calling an empty std::function throws.
        std::function<void(Portal&)> before;
        std::string args;
        std::string answer;
        Saved saved;         // the credential store afterwards
        std::size_t logins;  // login posts the command sent
        std::string session; // the account with a session afterwards ("" for none)
    };
    // The target uses the lower-case name whatever was typed, while the stored user keeps its
    // spelling. A password saved for "HERO" is thus found, replaced or forgotten by a sign-in as
    // "Hero".
    const auto hero_saved = [](std::string user, std::string secret) {
        return Saved{{"tovrin-launcher:hero", {std::move(user), std::move(secret)}}};
    };
    // Signs in without remembering, so the store stays empty and a later sign-in without a
    // password can succeed only through the live session.
    const auto signed_in = [](Portal& p) {
        ASSERT_EQ(p.f.answer_line("sign_in", sign_in_args("Hero", "s3cret", false)), ok(kWorlds));
    };
    // The rows also pin the order of steps: the login comes first and saving the password last.
    // When saving fails, because the password is over 2048 bytes or the store refuses the write,
    // the answer is an error although one login was sent and the session stays.
    const std::vector<Case> cases{
        {"the name is trimmed of Unicode white space for the portal and the store", nullptr,
         sign_in_args(" \u3000Hero\t\u00a0", "s3cret", true), ok(kWorlds), hero_saved("Hero", "s3cret"), 1,
         "Hero"},
        {"a typed password without remember forgets the saved one",
         [](Portal& p) { p.save("HERO", "old"); },
         sign_in_args("Hero", "s3cret", false),
         ok(kWorlds),
         {},
         1,
         "Hero"},
        {"without a password the saved one signs in and the store stays as it was",
         [](Portal& p) { p.save("HERO", "s3cret"); }, sign_in_args("Hero", std::nullopt, true), ok(kWorlds),
         hero_saved("HERO", "s3cret"), 1, "Hero"},
        {"a live session answers without a login and remember saves nothing",
         signed_in,
         sign_in_args("hero", std::nullopt, true),
         ok(kWorlds),
         {},
         0,
         "Hero"},
        {"no password, none saved and no session",
         nullptr,
         sign_in_args(" Hero ", std::nullopt, true),
         err("needsPassword", "Hero"),
         {},
         0,
         ""},
        {"a refused typed password leaves the saved one", [](Portal& p) { p.save("Hero", "s3cret"); },
         sign_in_args("Hero", "wrong", true), err("loginRefused", kRefused), hero_saved("Hero", "s3cret"), 1,
         ""},
        {"a password over 2048 bytes signs in but is not saved",
         nullptr,
         sign_in_args("Long", kLongPassword, true),
         err("local", "password too long"),
         {},
         1,
         "Long"},
        {"a store that refuses the write",
         [](Portal& p) { p.f.credentials.fail_writes(true); },
         sign_in_args("Hero", "s3cret", true),
         err("local", "the keyring is locked"),
         {},
         1,
         "Hero"},
        {"remember missing",
         nullptr,
         R"({"user":"Hero","password":"s3cret"})",
         rejected("invalid args `remember` for command `sign_in`: command sign_in missing required key "
                  "remember"),
         {},
         0,
         ""},
        {"a password that is no string",
         nullptr,
         R"({"user":"Hero","password":5,"remember":true})",
         rejected("invalid args `password` for command `sign_in`: invalid type: integer `5`, expected a "
                  "string"),
         {},
         0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Portal p;
        if (c.before) {
            c.before(p);
        }
        // Taken after `before` has run, so a login made as preparation does not count. For the
        // live session there is one post before and one after, which gives the expected 0.
        const auto logins_before = p.fake.login_posts().size();
        EXPECT_EQ(p.f.answer_line("sign_in", c.args), c.answer);
        EXPECT_EQ(p.saved(), c.saved);
        const auto posts = p.fake.login_posts();
        // Has to be an ASSERT: posts.back() below needs at least one post, and this check
        // guarantees it whenever c.logins is above 0.
        ASSERT_EQ(posts.size() - logins_before, c.logins);
        if (c.logins > 0) {
            const auto fields = tovrin_test::form_fields(posts.back().body);
            ASSERT_GE(fields.size(), 2u);
            // The user name is the second to last form field; the size check above keeps the
            // unsigned index from wrapping. A refused login leaves no session to take the name
            // from, so that case falls back to "Hero".
            EXPECT_EQ(fields[fields.size() - 2].second, c.session.empty() ? "Hero" : c.session);
        }
        // Looks at both accounts, so a session opened under the wrong name fails too. With an
        // empty c.session neither name matches and both must be without one.
        for (const std::string user : {"Hero", "Long"}) {
            EXPECT_EQ(p.has_session(Environment::Production, user), user == c.session) << user;
        }
    }
}

// Signing out answers null whether or not a session was found, so the cases tell the outcomes
// apart by the requests to the logout page and by the session that is left.
TEST(SignOutCommand, EndsTheSessionWithTheLogoutPage) {
    struct Case {
        std::string name;
        bool signed_in;
        std::optional<int> logout_status; // the logout page's answer, when the portal's own is not used
        std::string args;
        std::string answer;
        std::size_t logouts;
        bool session_after;
    };
    // Names are matched in any letter case but taken as they are: " Hero" finds no session here,
    // although "sign_in" would trim it. Environment names are exact, so `Production` with a
    // capital is rejected.
    const std::vector<Case> cases{
        {"a session: the name is found in any letter case", true, std::nullopt,
         R"({"env":"production","user":"HERO"})", ok("null"), 1, false},
        {"a failing logout page still signs out", true, 404, R"({"env":"production","user":"hero"})",
         ok("null"), 1, false},
        {"no session: nothing is sent", false, std::nullopt, R"({"env":"production","user":"Hero"})",
         ok("null"), 0, false},
        {"another environment's account leaves this one's session", true, std::nullopt,
         R"({"env":"stablebuild","user":"Hero"})", ok("null"), 0, true},
        {"the name is not trimmed", true, std::nullopt, R"({"env":"production","user":" Hero"})", ok("null"),
         0, true},
        {"an environment that does not exist", true, std::nullopt, R"({"env":"Production","user":"Hero"})",
         rejected("invalid args `env` for command `sign_out`: unknown variant `Production`, expected one of "
                  "`production`, `stablebuild`, `bigfeature`, `dailybuild`, `splitdings`"),
         0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Portal p;
        // Has to exist before "sign_out" runs, because the debug record of a failing logout page
        // is read from it further down.
        tovrin_test::ScopedCapture log;
        if (c.logout_status) {
            p.fake.server().on("/en/logout", tovrin_test::Reply{.status = *c.logout_status, .body = "gone"});
        }
        // Saved up front for two reasons: the sign-in below passes no password and needs this one,
        // and the end of the loop checks that signing out did not remove it.
        p.save("Hero", "s3cret");
        if (c.signed_in) {
            ASSERT_EQ(p.f.answer_line("sign_in", sign_in_args("Hero", std::nullopt, false)), ok(kWorlds));
        }
        EXPECT_EQ(p.f.answer_line("sign_out", c.args), c.answer);
        const auto logouts = p.fake.server().requests("/en/logout");
        ASSERT_EQ(logouts.size(), c.logouts);
        if (c.logouts > 0) {
            // On the host where the login landed, with the session's cookie.
            EXPECT_EQ(logouts[0].host, "www.drakensang.com");
            EXPECT_TRUE(logouts[0].header("cookie").has_value());
        }
        EXPECT_EQ(p.has_session(Environment::Production, "hero"), c.session_after);
        // A failing logout page leaves its trace in the log alone, as one debug record naming the
        // status; the page still gets its null answer. The other cases must log no such failure.
        const auto failures = log.sink().with_message("portal logout failed");
        ASSERT_EQ(failures.size(), c.logout_status ? 1u : 0u);
        if (c.logout_status) {
            EXPECT_EQ(failures[0].level, tovrin_test::Level::Debug);
            EXPECT_EQ(failures[0].target, "tovrin_launcher::state");
            ASSERT_NE(failures[0].field("error"), nullptr);
            EXPECT_NE(failures[0].field("error")->find("404"), std::string::npos)
                << *failures[0].field("error");
        }
        // The account and its saved password stay: only the session went.
        EXPECT_EQ(p.saved().size(), 1u);
        // The account enters the settings through signing in, so the case without a session has no
        // entry to check.
        if (c.signed_in) {
            EXPECT_EQ(tovrin_launcher::state::settings_snapshot(*p.f.state)
                          .profiles[Environment::Production]
                          .accounts,
                      std::vector<std::string>{"Hero"});
        }
    }
}

// Separates the two things a sign-in can lean on: the first sign-out removes the session but not
// the saved password, and after the second the password is deleted as well.
TEST(SignOutCommand, TheNextSignInLogsInAgainOrNeedsThePassword) {
    Portal p;
    ASSERT_EQ(p.f.answer_line("sign_in", sign_in_args("Hero", "s3cret", true)), ok(kWorlds));
    ASSERT_EQ(p.f.answer_line("sign_out", R"({"env":"production","user":"Hero"})"), ok("null"));
    // With the session gone, the saved password is used for a fresh login, which makes the second
    // post. Passing remember as false does not forget it, since no password was typed.
    EXPECT_EQ(p.f.answer_line("sign_in", sign_in_args("Hero", std::nullopt, false)), ok(kWorlds));
    EXPECT_EQ(p.fake.login_posts().size(), 2u);

    ASSERT_EQ(p.f.answer_line("sign_out", R"({"env":"production","user":"Hero"})"), ok("null"));
    tovrin_launcher::vault::delete_saved_password(p.f.credentials, Environment::Production, "Hero");
    EXPECT_EQ(p.f.answer_line("sign_in", sign_in_args("Hero", std::nullopt, false)),
              err("needsPassword", "Hero"));
}

// Stops the logout page halfway with two promises: `reached` tells the test that the request has
// arrived, and `release` lets the page answer. In between, another command that needs the sessions
// must be stuck.
TEST(SignOutCommand, HoldsTheSessionsUntilTheLogoutPageAnswered) {
    Portal p;
    ASSERT_EQ(p.f.answer_line("sign_in", sign_in_args("Hero", "s3cret", false)), ok(kWorlds));
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> reached;
    p.fake.server().on("/en/logout", [&](const tovrin_test::RecordedRequest&) {
        reached.set_value();
        released.wait();
        return tovrin_test::Reply{.body = "bye"};
    });
    std::promise<tovrin_launcher::commands::Answer> signed_out;
    // Goes to the dispatcher directly because the answer cannot come until `release` is set;
    // waiting for it here would block the test for good.
    ASSERT_TRUE(p.f.dispatcher->handle("sign_out", Json{{"env", "production"}, {"user", "Hero"}},
                                       [&](auto a) { signed_out.set_value(std::move(a)); }));
    // Without this wait the "accounts" command could get to the sessions before the logout holds
    // them, and the checks below would depend on timing.
    reached.get_future().wait();

    // The account list waits for the sessions the logout holds.
    std::promise<tovrin_launcher::commands::Answer> listed;
    // Kept in a variable because the future is used twice, and get_future() may be called only
    // once on a promise.
    auto listing = listed.get_future();
    ASSERT_TRUE(
        p.f.dispatcher->handle("accounts", Json::object(), [&](auto a) { listed.set_value(std::move(a)); }));
    // Proves that the listing has reached the lock and queues there. Without it the timeout below
    // would also pass if the command had simply not started yet.
    EXPECT_TRUE(tovrin_test::eventually([&] { return p.f.state->sessions_mutex.waiting() == 1; }));
    EXPECT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    release.set_value();
    const auto out = signed_out.get_future().get();
    ASSERT_TRUE(std::holds_alternative<tovrin_launcher::commands::Ok>(out));
    const auto list = listing.get();
    ASSERT_TRUE(std::holds_alternative<tovrin_launcher::commands::Ok>(list));
    // The listing got the sessions after the logout was done, hence "online" is false. The account
    // id is still known from the earlier login, although its session is gone.
    EXPECT_EQ(
        std::get<tovrin_launcher::commands::Ok>(list).value.dump(),
        R"([{"user":"Hero","env":"production","accountId":48151623,"remembered":false,"online":false}])");
}

} // namespace
