/*
 * Signs in to a test portal and checks the answer, the requests the portal received, the session
 * table, the stored profile and the log. Without a typed password, sign_in_portal first tries a
 * live session by fetching the welcome page, then the saved password, and otherwise answers that
 * it needs one; a typed password goes straight to the login form. A captcha demand opens a
 * scripted window whose redirect carries the token to post. Sessions are keyed by environment and
 * lower-case user name, and the keep-alive tests at the end remove the ones the portal has ended.
 */
#include "launcher/captcha/captcha.hpp"
#include "launcher/state/keep_alive.hpp"
#include "launcher/state/sign_in.hpp"
#include "launcher/vault/vault.hpp"
#include "tests/launcher/state/state_fixture.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

namespace rt = tovrin_core::runtime;
namespace stdfs = std::filesystem;
using namespace tovrin_launcher::state;
using tovrin_core::env::Environment;
using tovrin_launcher::dto::CommandError;
using tovrin_launcher::dto::CommandKind;
using tovrin_launcher::dto::WorldRow;
using tovrin_test::FakePortal;
using tovrin_test::ScriptedCaptcha;
using SignedIn = std::expected<std::vector<WorldRow>, CommandError>;

// A closed window, an empty token and a refused token all end in a network error with this text.
constexpr std::string_view kCaptchaMessage =
    "Drakensang wants a captcha for this login; sign in again to solve it";
// The characters +, / and = have to be percent-encoded in a URL query. The redirects carry
// P1_tok%2Ben%2Fx%3Dy, and the form post must hold this decoded text.
constexpr std::string_view kToken = "P1_tok+en/x=y";

// The token is inserted as given, so the caller must encode it; an empty one yields a URL ending
// in "?token=".
std::string redirect_with(std::string_view encoded_token) {
    return "https://" + std::string(tovrin_launcher::captcha::kRedirectHost) +
           "/captcha?token=" + std::string(encoded_token);
}

// The welcome fixture's worlds as the page sees them.
const std::vector<WorldRow> kWorlds{
    {"eu1.drakensang.com", "Europe 1", "Germany", "", false, false},
    {"eu2.drakensang.com", "Europe 2", "France", "Player versus Player", true, true},
    {"test1.drakensang.com", "Test 1", "", "Test", true, false},
    {"test1.drakensang.com", "Test 1 again", "Nowhere", "Test", false, false},
};

class SignInTest : public ::testing::Test {
  protected:
    // The account exists in each test of the fixture, so "s3cret" is the right password unless a
    // captcha stands in the way.
    SignInTest() { portal.add_account("Hero", "s3cret"); }

    SignedIn sign_in(std::string user, std::optional<std::string> password) {
        // Two results are nested: the outer one tells whether the task ran to its end, the inner
        // one is the answer of the sign-in. The lambda may capture by reference because block_on
        // waits for it.
        auto result = rt::block_on(f.executor(), [&]() { return sign_in_portal(*f.state, user, password); });
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a good result.
        EXPECT_TRUE(result.has_value()) << result.error().message;
        return result ? std::move(*result) : SignedIn(std::unexpected(CommandError::local("task failed")));
    }

    // Stored under Production, the same environment that the sessions and the profile are looked
    // up in.
    void save(std::string_view user, std::string_view password) {
        ASSERT_TRUE(
            tovrin_launcher::vault::save_password(f.credentials, Environment::Production, user, password));
    }

    [[nodiscard]] std::optional<std::string> saved(std::string_view user) {
        return tovrin_launcher::vault::read_saved_password(f.credentials, Environment::Production, user);
    }

    // The name must already be in lower case, as in the table's keys: asking for "Hero" would find
    // nothing after a good sign-in.
    [[nodiscard]] bool has_session(std::string_view lower_user) {
        // No sign-in is running at this point, so the mutex is expected to be free at once.
        auto locked = f.state->sessions_mutex.try_lock();
        EXPECT_TRUE(locked.has_value());
        return f.state->sessions.contains({Environment::Production, std::string(lower_user)});
    }

    // Taken from the settings in memory, so it shows the recorded account even when writing the
    // file failed.
    [[nodiscard]] tovrin_launcher::dto::Profile profile() {
        auto settings = settings_snapshot(*f.state);
        return settings.profiles[Environment::Production];
    }

    [[nodiscard]] std::size_t welcome_requests() { return portal.server().count("/en/launcher/welcome"); }

    [[nodiscard]] stdfs::path settings_file() const { return f.home / "config" / "settings.toml"; }

    // Declared before `f`, whose initializer calls portal.services(). The log capture comes last,
    // so it starts once the fixture is built.
    FakePortal portal;
    tovrin_test::StateFixture f{[this] { return portal.services(); }};
    tovrin_test::ScopedCapture log;
};

TEST_F(SignInTest, TypedPasswordSignsInStoresTheSessionAndRecordsTheAccount) {
    const auto rows = sign_in("Hero", "s3cret");

    EXPECT_EQ(rows, SignedIn(kWorlds));
    EXPECT_TRUE(has_session("hero"));
    const auto posts = portal.login_posts();
    ASSERT_EQ(posts.size(), 1u);
    const auto fields = tovrin_test::form_fields(posts[0].body);
    // The form may send other fields first; the check makes size() - 2 valid, and the typed name
    // and password are expected at the end.
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(fields[fields.size() - 2], (std::pair<std::string, std::string>{"login", "Hero"}));
    EXPECT_EQ(fields.back(), (std::pair<std::string, std::string>{"pw", "s3cret"}));
    const auto p = profile();
    EXPECT_EQ(p.accounts, std::vector<std::string>{"Hero"});
    // The ids are keyed by the lower-case name, while the account list keeps the spelling that was
    // typed.
    EXPECT_EQ(p.account_ids, (std::map<std::string, std::uint32_t>{{"hero", 48151623}}));
    EXPECT_EQ(p.last_account, "Hero");
    EXPECT_TRUE(stdfs::exists(settings_file()));
    // Signing in never writes a password to the store: that is the sign-in command's choice.
    EXPECT_TRUE(f.credentials.items().empty());
}

TEST_F(SignInTest, WithoutPasswordTheSavedOneIsUsed) {
    save("Hero", "s3cret");

    EXPECT_EQ(sign_in("Hero", std::nullopt), SignedIn(kWorlds));
    ASSERT_EQ(portal.login_posts().size(), 1u);
    EXPECT_EQ(tovrin_test::form_fields(portal.login_posts()[0].body).back().second, "s3cret");
    // A saved password that was accepted stays in the store.
    EXPECT_EQ(saved("Hero"), "s3cret");
}

TEST_F(SignInTest, ARefusedSavedPasswordIsForgottenAndReported) {
    save("Hero", "old-password");

    const auto answer = sign_in("Hero", std::nullopt);

    EXPECT_EQ(answer,
              SignedIn(std::unexpected(CommandError::login_refused("The user name or password is wrong."))));
    // Once it is gone, the next sign-in without a password asks for one instead of sending the
    // refused one again.
    EXPECT_EQ(saved("Hero"), std::nullopt);
    EXPECT_EQ(log.sink().with_message("saved password refused; forgetting it so it is not retried").size(),
              1u);
    EXPECT_FALSE(has_session("hero"));
}

TEST_F(SignInTest, ARefusedTypedPasswordLeavesTheSavedOneInPlace) {
    save("Hero", "s3cret");

    const auto answer = sign_in("Hero", "typo");

    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, CommandKind::LoginRefused);
    // The refused password was the typed one, which says nothing about the saved one.
    EXPECT_EQ(saved("Hero"), "s3cret");
    EXPECT_TRUE(
        log.sink().with_message("saved password refused; forgetting it so it is not retried").empty());
}

TEST_F(SignInTest, NoPasswordNoSavedOneAndNoSessionNeedsAPassword) {
    EXPECT_EQ(sign_in("Hero", std::nullopt), SignedIn(std::unexpected(CommandError::needs_password("Hero"))));
    // The answer comes from local state alone, before anything is sent to the portal.
    EXPECT_TRUE(portal.server().requests().empty());
}

TEST_F(SignInTest, AStoreThatCannotBeReadCountsAsNoSavedPassword) {
    save("Hero", "s3cret");
    // The password is there but cannot be read; the player is asked for it rather than shown an
    // error of the store.
    f.credentials.fail_reads(true);

    EXPECT_EQ(sign_in("Hero", std::nullopt), SignedIn(std::unexpected(CommandError::needs_password("Hero"))));
}

TEST_F(SignInTest, ALiveSessionIsReusedWithOneWelcomePageAndNoLogin) {
    ASSERT_TRUE(sign_in("Hero", "s3cret").has_value());
    // With the file gone, its absence at the end proves that reusing a session did not save the
    // settings.
    stdfs::remove(settings_file());
    portal.server().clear_requests();

    // The lower-case spelling finds the session that "Hero" opened.
    EXPECT_EQ(sign_in("hero", std::nullopt), SignedIn(kWorlds));

    const auto requests = portal.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/en/launcher/welcome");
    // The one post is that of the first sign-in: clear_requests empties the request list but not
    // the record of logins.
    EXPECT_EQ(portal.login_posts().size(), 1u);
    // The profile is not touched.
    EXPECT_FALSE(stdfs::exists(settings_file()));
}

TEST_F(SignInTest, ALapsedSessionLogsInAgainWithTheSavedPassword) {
    ASSERT_TRUE(sign_in("Hero", "s3cret").has_value());
    save("Hero", "s3cret");
    // The session ends on the portal's side while the launcher still holds its own entry, so the
    // lapse shows only when the welcome page is requested.
    portal.end_sessions("Hero");

    EXPECT_EQ(sign_in("Hero", std::nullopt), SignedIn(kWorlds));

    const auto lapsed = log.sink().with_message("session lapsed, logging in again");
    ASSERT_EQ(lapsed.size(), 1u);
    EXPECT_EQ(*lapsed[0].field("error"), "the session expired, log in again");
    // One post opened the first session, the second replaced the lapsed one.
    EXPECT_EQ(portal.login_posts().size(), 2u);
    EXPECT_TRUE(has_session("hero"));
}

TEST_F(SignInTest, ALapsedSessionWithoutSavedPasswordNeedsAPasswordAndIsDropped) {
    ASSERT_TRUE(sign_in("Hero", "s3cret").has_value());
    portal.end_sessions("Hero");

    EXPECT_EQ(sign_in("Hero", std::nullopt), SignedIn(std::unexpected(CommandError::needs_password("Hero"))));
    // The dead entry is removed even though no new login could take its place.
    EXPECT_FALSE(has_session("hero"));
}

TEST_F(SignInTest, AFailedLoginWithPasswordKeepsTheLiveSession) {
    ASSERT_TRUE(sign_in("Hero", "s3cret").has_value());

    // A typed password goes to the login although a session is live, and its failure must not
    // disturb that session.
    ASSERT_FALSE(sign_in("Hero", "typo").has_value());

    EXPECT_TRUE(has_session("hero"));
    portal.server().clear_requests();
    EXPECT_EQ(sign_in("Hero", std::nullopt), SignedIn(kWorlds));
    // A single request means that the old session answered; a new login would have needed the form
    // and a post as well.
    EXPECT_EQ(portal.server().requests().size(), 1u);
}

TEST_F(SignInTest, NamesDifferingInCaseShareOneSessionAndOneProfileEntry) {
    // Both spellings are registered with the portal, so the second login can succeed.
    portal.add_account("HERO", "s3cret");

    ASSERT_TRUE(sign_in("Hero", "s3cret").has_value());
    ASSERT_TRUE(sign_in("HERO", "s3cret").has_value());

    {
        auto locked = f.state->sessions_mutex.try_lock();
        EXPECT_EQ(f.state->sessions.size(), 1u);
    }
    const auto p = profile();
    // The list keeps the first spelling and adds no second entry, while last_account follows the
    // latest one.
    EXPECT_EQ(p.accounts, std::vector<std::string>{"Hero"});
    EXPECT_EQ(p.last_account, "HERO");
    EXPECT_EQ(p.account_ids.size(), 1u);
}

TEST_F(SignInTest, ASettingsSaveThatFailsStillSignsIn) {
    // A file where the settings folder should be: the save cannot create it.
    tovrin_test::write_file(f.home / "config", "not a folder");

    EXPECT_EQ(sign_in("Hero", "s3cret"), SignedIn(kWorlds));

    EXPECT_TRUE(has_session("hero"));
    EXPECT_EQ(log.sink().with_message("settings not saved").size(), 1u);
    // The profile is updated in memory although the file could not be written.
    EXPECT_EQ(profile().last_account, "Hero");
}

TEST_F(SignInTest, TheCaptchaOnTheLauncherPageIsSolvedInTheWindowAndPostedOnce) {
    portal.require_captcha(std::string(kToken));
    // The scripted window navigates once, to the redirect that holds the encoded token.
    f.captcha.play({.navigations = {redirect_with("P1_tok%2Ben%2Fx%3Dy")}});

    EXPECT_EQ(sign_in("Hero", "s3cret"), SignedIn(kWorlds));

    ASSERT_EQ(f.captcha.opened().size(), 1u);
    EXPECT_EQ(f.captcha.opened()[0].page, "https://www.drakensang.com/cdndata/__root.txt");
    const auto posts = portal.login_posts();
    ASSERT_EQ(posts.size(), 1u);
    const auto fields = tovrin_test::form_fields(posts[0].body);
    // With a captcha, the last two fields are the two captcha answers, both holding the same
    // decoded token.
    EXPECT_EQ(fields[fields.size() - 2],
              (std::pair<std::string, std::string>{"g-recaptcha-response", std::string(kToken)}));
    EXPECT_EQ(fields.back(),
              (std::pair<std::string, std::string>{"h-captcha-response", std::string(kToken)}));
    EXPECT_EQ(f.captcha.closes(), 1u);
}

TEST_F(SignInTest, ACaptchaAskedForOnlyInTheAnswerFetchesTheFormAgain) {
    // The launcher page does not mention the captcha, so the first post goes out without a token
    // and is answered with the demand.
    portal.require_captcha(std::string(kToken), /*on_launcher_page=*/false);
    f.captcha.play({.navigations = {redirect_with("P1_tok%2Ben%2Fx%3Dy")}});

    EXPECT_EQ(sign_in("Hero", "s3cret"), SignedIn(kWorlds));

    // The first post triggers the demand. The form is then fetched a second time and posted with
    // the token, which makes two of each, with a single window.
    EXPECT_EQ(portal.login_posts().size(), 2u);
    EXPECT_EQ(portal.server().count("/en/launcher"), 2u);
    EXPECT_EQ(f.captcha.opened().size(), 1u);
}

TEST_F(SignInTest, ASecondCaptchaDemandEndsTheSignInWithoutASecondWindow) {
    portal.require_captcha(std::string(kToken));
    // The window delivers a token that the portal does not accept, so the post is answered with
    // another demand.
    f.captcha.play({.navigations = {redirect_with("not-the-token")}});

    EXPECT_EQ(sign_in("Hero", "s3cret"),
              SignedIn(std::unexpected(CommandError::network(std::string(kCaptchaMessage)))));

    EXPECT_EQ(f.captcha.opened().size(), 1u);
    // The wrong token was posted once; the second demand leads to neither another post nor another
    // window.
    EXPECT_EQ(portal.login_posts().size(), 1u);
    EXPECT_FALSE(has_session("hero"));
}

TEST_F(SignInTest, ClosingTheCaptchaWindowEndsTheSignInWithoutAPost) {
    portal.require_captcha(std::string(kToken));
    f.captcha.play({.player_closes = true});

    EXPECT_EQ(sign_in("Hero", "s3cret"),
              SignedIn(std::unexpected(CommandError::network(std::string(kCaptchaMessage)))));

    EXPECT_TRUE(portal.login_posts().empty());
    EXPECT_FALSE(has_session("hero"));
    // The sign-in still closes its window after the player did; finding it gone is logged and does
    // not change the answer.
    EXPECT_EQ(f.captcha.closes_of_gone_windows(), 1u);
    EXPECT_EQ(log.sink().with_message("captcha window already gone").size(), 1u);
}

TEST_F(SignInTest, AnEmptyTokenCountsAsNoToken) {
    portal.require_captcha(std::string(kToken));
    // The redirect is reached, but its token is empty, so nothing is posted.
    f.captcha.play({.navigations = {redirect_with("")}});

    EXPECT_EQ(sign_in("Hero", "s3cret"),
              SignedIn(std::unexpected(CommandError::network(std::string(kCaptchaMessage)))));
    EXPECT_TRUE(portal.login_posts().empty());
}

TEST_F(SignInTest, ACaptchaWindowThatCannotOpenIsALocalError) {
    portal.require_captcha(std::string(kToken));
    f.captcha.play({.open_error = "no display"});

    // The failure lies on the player's machine, so it is a local error and carries the reason the
    // window gave.
    EXPECT_EQ(sign_in("Hero", "s3cret"),
              SignedIn(std::unexpected(CommandError::local("the captcha window did not open: no display"))));
}

TEST_F(SignInTest, MalformedPortalPagesAreNetworkErrors) {
    // An empty launcher_page or landing leaves that part of the portal as it is.
    struct Case {
        std::string launcher_page;
        std::string landing;
        std::string message;
    };
    const std::vector<Case> cases{
        {"<html><body><p>maintenance</p></body></html>", "", "the launcher page has no login form"},
        {"<form name=\"bgcdw_login_form\" action=\"/relative\"></form>", "",
         "the page links to an invalid URL: /relative"},
        // The login lands on a page without worlds, whose welcome page has none either.
        {"", "https://www.drakensang.com/en/launcher/start",
         "the portal answered with an unexpected page: https://www.drakensang.com/en/launcher/welcome"},
    };
    // The cases share one portal and their changes add up, so their order matters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (!c.launcher_page.empty()) {
            portal.set_launcher_page(c.launcher_page);
        }
        if (!c.landing.empty()) {
            // The two cases before replaced the launcher page, so the working form is put back;
            // without it this login would stop before reaching the landing page.
            portal.set_launcher_page(tovrin_test::portal_fixture("launcher.html"));
            portal.land_on(c.landing);
            portal.set_welcome_page("<html><body><table id=\"server-list\"></table></body></html>");
        }
        EXPECT_EQ(sign_in("Hero", "s3cret"), SignedIn(std::unexpected(CommandError::network(c.message))));
        EXPECT_FALSE(has_session("hero"));
    }
}

TEST_F(SignInTest, KeepAliveDropsOnlyTheEndedSessions) {
    portal.add_account("Mage", "m4gic");
    ASSERT_TRUE(sign_in("Hero", "s3cret").has_value());
    ASSERT_TRUE(sign_in("Mage", "m4gic").has_value());
    portal.end_sessions("Mage");

    // One pass checks both sessions and returns, with no clock involved.
    ASSERT_TRUE(rt::block_on(f.executor(), [&]() { return keep_alive_pass(*f.state); }).has_value());

    EXPECT_TRUE(has_session("hero"));
    EXPECT_FALSE(has_session("mage"));
    const auto ended = log.sink().with_message("session ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(*ended[0].field("user"), "mage");
    EXPECT_EQ(*ended[0].field("error"), "the session expired, log in again");
}

TEST(KeepAliveClock, PassesComeEvery240SecondsOnTheClock) {
    FakePortal portal;
    portal.add_account("Hero", "s3cret");
    auto clock = std::make_shared<tovrin_test::ManualClock>();
    // The manual clock replaces the one in the portal's services before the state is built, so the
    // keep-alive loop sleeps on it.
    tovrin_test::StateFixture f{[&] {
        auto services = portal.services();
        services.clock = clock;
        return services;
    }};
    tovrin_test::ScopedCapture log;
    auto signed_in =
        rt::block_on(f.executor(), [&]() { return sign_in_portal(*f.state, "Hero", std::string("s3cret")); });
    ASSERT_TRUE(signed_in.has_value() && signed_in->has_value());
    portal.end_sessions("Hero");
    // Declared after the state it uses, so the scoped task is destroyed before that state is.
    auto task =
        rt::ScopedTask<void>(rt::spawn(f.executor(), [&]() { return keep_sessions_alive(*f.state); }));

    // The loop must already be asleep when the clock moves; advancing earlier would leave its
    // sleep still to come.
    ASSERT_TRUE(tovrin_test::eventually([&] { return clock->pending() == 1; }));
    // The loop sleeps before its first pass, so a fresh session is not checked at once.
    EXPECT_EQ(clock->sleeps(), std::vector<tovrin_test::ManualClock::Duration>{kKeepAliveInterval});
    clock->advance(kKeepAliveInterval);
    // The second sleep begins after the pass has finished, so the checks below do not race with
    // it.
    ASSERT_TRUE(tovrin_test::eventually([&] { return clock->sleeps().size() == 2; }));

    EXPECT_EQ(log.sink().with_message("session ended").size(), 1u);
    auto locked = f.state->sessions_mutex.try_lock();
    ASSERT_TRUE(locked.has_value());
    EXPECT_TRUE(f.state->sessions.empty());
}

} // namespace
