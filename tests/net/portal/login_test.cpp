// The launcher page, the welcome page and the login post against the fake portal.
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "net/portal/login.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tovrin_net;
using namespace tovrin_net::portal;
using namespace tovrin_core::runtime;
using tovrin_core::env::Environment;
using tovrin_core::portal::Lang;
using tovrin_test::FakePortal;
using tovrin_test::portal_fixture;
namespace tlog = tovrin_core::log;

} // namespace

namespace tovrin_net {
// Failures print their text.
void PrintTo(const NetError& error, std::ostream* out) {
    *out << error.display();
}
} // namespace tovrin_net

namespace {

constexpr std::string_view kWelcome = "/en/launcher/welcome";

class PortalLoginTest : public ::testing::Test {
  protected:
    Runtime rt{2};
    FakePortal fake;
    std::shared_ptr<tovrin_test::ManualClock> clock = std::make_shared<tovrin_test::ManualClock>(true);
    services::Services services = [this] {
        services::Services s = fake.services();
        s.clock = clock;
        return s;
    }();

    PortalClient client(Lang lang = Lang::En) {
        auto portal = http::build_portal_client(rt.executor(), Environment::Production, lang, services);
        EXPECT_TRUE(portal.has_value());
        return *portal;
    }

    std::expected<LauncherPage, NetError> launcher(const PortalClient& portal) {
        return block_on(rt.executor(), fetch_launcher_page(portal, services)).value();
    }

    std::expected<PortalSession, NetError> login(const PortalClient& portal, const LoginForm& form,
                                                 std::string user, std::string password,
                                                 std::optional<std::string> token = std::nullopt) {
        return block_on(rt.executor(), portal_login(portal, form, std::move(user), std::move(password),
                                                    std::move(token), services))
            .value();
    }

    // Fetches the launcher page with a new client and logs in with its form.
    std::expected<PortalSession, NetError> sign_in(std::string user, std::string password,
                                                   std::optional<std::string> token = std::nullopt) {
        const auto portal = client();
        const auto page = launcher(portal);
        EXPECT_TRUE(page.has_value()) << page.error().display();
        return login(portal, page->form, std::move(user), std::move(password), std::move(token));
    }

    std::expected<void, NetError> welcome(PortalSession& session) {
        return block_on(rt.executor(), fetch_welcome_page(session, services)).value();
    }

    std::string only_login_body() {
        const auto posts = fake.login_posts();
        EXPECT_EQ(posts.size(), 1u);
        return posts.empty() ? std::string() : posts.front().body;
    }
};

// ---------------------------------------------------------------------------------------------- launcher
// page

TEST_F(PortalLoginTest, LauncherPageGivesTheFormAndTheContentHost) {
    const auto page = launcher(client(Lang::Pt));
    ASSERT_TRUE(page.has_value()) << page.error().display();
    EXPECT_EQ(page->form.action.str(), "https://www.drakensang.com/en/login?redirect=launcher");
    EXPECT_EQ(page->form.username_field, "login");
    EXPECT_EQ(page->cdn_host, "dl.drakensang.com");
    const auto requests = fake.server().requests("/pt/launcher");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/pt/launcher?standalone=true");
    EXPECT_EQ(requests[0].host, "www.drakensang.com");
}

TEST_F(PortalLoginTest, LauncherPageErrors) {
    fake.set_launcher_page("<html><body>maintenance</body></html>");
    const auto missing = launcher(client());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), NetError(NetError::Page{PageError::NoLoginForm{}}));

    fake.set_launcher_page(R"(<form name="bgcdw_login_form" action="/en/login"></form>)");
    EXPECT_EQ(launcher(client()).error().display(), "the page links to an invalid URL: /en/login");

    fake.server().on("/en/launcher", tovrin_test::Reply::with_status(500));
    EXPECT_EQ(launcher(client()).error().display(),
              "https://www.drakensang.com/en/launcher answered HTTP 500"); // never the query
    EXPECT_EQ(fake.server().count("/en/launcher"), 4u + 2u);               // a GET is tried four times
}

// ---------------------------------------------------------------------------------------------- signed in

TEST_F(PortalLoginTest, PostsTheFormInOrderAndSignsIn) {
    tovrin_test::ScopedCapture capture;
    fake.add_account("Hero of Ásgard", "s3cret & more");
    const auto session = sign_in("Hero of Ásgard", "s3cret & more");
    ASSERT_TRUE(session.has_value()) << session.error().display();

    // Hidden fields in page order, then user and password, standard form encoding.
    EXPECT_EQ(only_login_body(),
              "csrf=f00dcafe&target=launcher+%26+more&login=Hero+of+%C3%81sgard&pw=s3cret+%26+more");
    const auto post = fake.login_posts().front();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/en/login?redirect=launcher");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");

    EXPECT_EQ(session->host, "www.drakensang.com");
    EXPECT_EQ(session->account_id, 48151623u);
    ASSERT_EQ(session->worlds.size(), 4u);
    EXPECT_EQ(session->worlds[1].name, "Europe 2");
    EXPECT_EQ(session->lang, Lang::En);
    // The landing page held the world table: no further page was needed.
    EXPECT_EQ(fake.server().count(std::string(kWelcome)), 1u);

    const auto answered = capture.sink().with_message("login post answered");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].target, "tovrin_net::portal");
    EXPECT_EQ(*answered[0].field("landed"), "https://www.drakensang.com/en/launcher/welcome");
    const auto logged_in = capture.sink().with_message("logged in");
    ASSERT_EQ(logged_in.size(), 1u);
    EXPECT_EQ(logged_in[0].level, tlog::Level::Info);
    EXPECT_EQ(*logged_in[0].field("world"), "www.drakensang.com");
    EXPECT_EQ(*logged_in[0].field("worlds"), "4");

    // The session shares the client, so its cookie keeps the session alive.
    PortalSession copy = *session;
    copy.worlds.clear();
    ASSERT_TRUE(welcome(copy).has_value());
    EXPECT_EQ(copy.worlds.size(), 4u);
}

TEST_F(PortalLoginTest, AWorldLinkLandsOnTheWorldsHostWithTheSessionCookie) {
    fake.add_account("hero", "pw");
    const auto session = sign_in("hero", "pw");
    ASSERT_TRUE(session.has_value()) << session.error().display();
    const auto referrer = portal_url(*session, "launcher/welcome");
    ASSERT_TRUE(referrer.has_value());
    auto request = session->client->get(session->worlds[0].link.str());
    request.header("Referer", referrer->str());
    const auto landed = block_on(rt.executor(), http::portal_get_text(std::move(request), services)).value();
    ASSERT_TRUE(landed.has_value()) << landed.error().display();
    EXPECT_EQ(landed->url.host(), "eu1.drakensang.com");
    EXPECT_FALSE(is_login_page(landed->text));
    const auto requests = fake.server().requests(kWelcome);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/en/launcher/welcome?world=1");
    EXPECT_EQ(requests[1].header("Referer"), "https://www.drakensang.com/en/launcher/welcome");
}

TEST_F(PortalLoginTest, ALandingWithoutWorldTableFetchesTheWelcomePageOnThatHost) {
    fake.add_account("hero", "pw");
    fake.land_on("https://EU1.drakensang.com/en/launcher/start?token=secret");
    tovrin_test::ScopedCapture capture;
    const auto session = sign_in("hero", "pw");
    ASSERT_TRUE(session.has_value()) << session.error().display();
    EXPECT_EQ(session->host, "eu1.drakensang.com");
    EXPECT_EQ(session->worlds.size(), 4u);
    EXPECT_EQ(session->account_id, 48151623u); // from the welcome page
    const auto welcomes = fake.server().requests(kWelcome);
    ASSERT_EQ(welcomes.size(), 1u);
    EXPECT_EQ(welcomes[0].host, "eu1.drakensang.com");
    EXPECT_NE(welcomes[0].header("Cookie").value_or("").find("portal_session="), std::string::npos);
    // The landing address is logged without its query.
    EXPECT_EQ(*capture.sink().with_message("login post answered")[0].field("landed"),
              "https://eu1.drakensang.com/en/launcher/start");
}

TEST_F(PortalLoginTest, ALandingOutsideTheGameDomainIsAnUnexpectedPage) {
    fake.add_account("hero", "pw");
    for (const auto& [landing, address] : std::vector<std::pair<std::string, std::string>>{
             {"https://localhost/en/launcher/start?x=1", "https://localhost/en/launcher/start"},
             {"https://drakensang.com/en/launcher/start", "https://drakensang.com/en/launcher/start"},
         }) {
        fake.land_on(landing);
        const auto session = sign_in("hero", "pw");
        ASSERT_FALSE(session.has_value()) << landing;
        EXPECT_EQ(session.error(), NetError(NetError::Unexpected{address}));
    }
}

TEST_F(PortalLoginTest, AWelcomePageThatFailsDropsTheNewSession) {
    fake.add_account("hero", "pw");
    fake.land_on("https://eu1.drakensang.com/en/launcher/start");
    fake.set_welcome_page("<html><body><table id=\"server-list\"></table></body></html>");
    const auto session = sign_in("hero", "pw");
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().display(),
              "the portal answered with an unexpected page: https://eu1.drakensang.com/en/launcher/welcome");
}

// ---------------------------------------------------------------------------------------------- refused

TEST_F(PortalLoginTest, RefusalsCarryThePortalsMessageOrTheDefault) {
    fake.add_account("hero", "right");
    tovrin_test::ScopedCapture capture;
    const auto wrong = sign_in("hero", "wrong");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), NetError(NetError::Refused{"The user name or password is wrong."}));
    const auto refused = capture.sink().with_message("login refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(*refused[0].field("landed"), "https://www.drakensang.com/en/login");
    EXPECT_EQ(*refused[0].field("error"), "The user name or password is wrong.");
    EXPECT_EQ(*refused[0].field("captcha"), "false");

    capture.sink().clear();
    fake.set_refusal_page(R"(<div class="bgc_errors bgc_error_translations"><p>Wrong!</p></div>)" +
                          portal_fixture("launcher.html"));
    const auto silent = sign_in("hero", "wrong");
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), NetError(NetError::Refused{"wrong username or password"}));
    EXPECT_EQ(*capture.sink().with_message("login refused")[0].field("error"), "none shown");
}

TEST_F(PortalLoginTest, ALoginPostIsSentOnceWhateverHappens) {
    fake.server().on("/en/login", tovrin_test::Reply::with_status(503));
    const auto session = sign_in("hero", "pw");
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), NetError(NetError::Status{"https://www.drakensang.com/en/login", 503}));
    EXPECT_EQ(fake.server().count("/en/login"), 1u);
}

TEST_F(PortalLoginTest, ALoginPostIsNotResentWhenItsConnectionDiesUnanswered) {
    const auto portal = client();
    const auto page = launcher(portal); // leaves a kept-alive connection that the post could reuse
    ASSERT_TRUE(page.has_value()) << page.error().display();
    fake.server().on("/en/login", tovrin_test::Reply().dropped());
    const auto session = login(portal, page->form, "hero", "pw");
    ASSERT_FALSE(session.has_value());
    EXPECT_TRUE(session.error().is<NetError::Request>()) << session.error().display();
    EXPECT_EQ(fake.server().count("/en/login"), 1u);
}

// ---------------------------------------------------------------------------------------------- captcha

TEST_F(PortalLoginTest, AFormWithASiteKeyAndNoTokenPostsNothing) {
    fake.add_account("hero", "pw");
    fake.require_captcha("tok-1");
    tovrin_test::ScopedCapture capture;
    const auto session = sign_in("hero", "pw");
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), NetError(NetError::Captcha{}));
    EXPECT_TRUE(fake.login_posts().empty());
    const auto events = capture.sink().with_message("login form wants a captcha; not posting");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "tovrin_net::portal");
    EXPECT_TRUE(events[0].fields.empty());
}

TEST_F(PortalLoginTest, TheTokenIsSentTwiceAfterThePassword) {
    fake.add_account("hero", "pw");
    fake.require_captcha("tok-1");
    const auto session = sign_in("hero", "pw", "tok-1");
    ASSERT_TRUE(session.has_value()) << session.error().display();
    EXPECT_EQ(only_login_body(),
              "csrf=f00dcafe&username=hero&password=pw&g-recaptcha-response=tok-1&h-captcha-response=tok-1");
}

TEST_F(PortalLoginTest, ATokenIsNotSentToAFormWithoutSiteKey) {
    fake.add_account("hero", "pw");
    const auto session = sign_in("hero", "pw", "tok-1");
    ASSERT_TRUE(session.has_value()) << session.error().display();
    EXPECT_EQ(only_login_body(), "csrf=f00dcafe&target=launcher+%26+more&login=hero&pw=pw");
}

TEST_F(PortalLoginTest, ACaptchaDemandedOnlyInTheAnswer) {
    fake.add_account("hero", "pw");
    fake.require_captcha("tok-1", false);
    // No token sent: the captcha error, whatever the page says.
    const auto first = sign_in("hero", "pw");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), NetError(NetError::Captcha{}));
    EXPECT_EQ(fake.login_posts().size(), 1u);

    // A wrong token with a message on the page: the refusal with that message.
    fake.require_captcha("tok-1", true, "Captcha expired, try again");
    const auto wrong_token = sign_in("hero", "pw", "tok-2");
    ASSERT_FALSE(wrong_token.has_value());
    EXPECT_EQ(wrong_token.error(), NetError(NetError::Refused{"Captcha expired, try again"}));

    // A wrong token and no message: the captcha error.
    fake.require_captcha("tok-1", true);
    const auto silent = sign_in("hero", "pw", "tok-2");
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), NetError(NetError::Captcha{}));
}

TEST_F(PortalLoginTest, TheCaptchaPromptOfTheTranslationsIsNoMessage) {
    fake.add_account("hero", "pw");
    // The first error element is the translations' captcha prompt (it does not carry the skipped class).
    const std::string prompt = R"(<div class="bgc_error_translations"><span class="bgc_error" )"
                               R"(data-error-key="login.captcha.required">)"
                               R"(Please solve the captcha.</span></div>)";
    // With or without a token the answer is the captcha error, since the message is dropped.
    for (const std::optional<std::string> token :
         {std::optional<std::string>(), std::optional<std::string>("x")}) {
        const auto portal = client();
        auto form = parse_login_form(portal_fixture("launcher_captcha.html"));
        ASSERT_TRUE(form.has_value());
        if (!token) {
            form->site_key.reset(); // the form in hand asked for nothing
        }
        fake.server().on("/en/login", tovrin_test::Reply::text(
                                          prompt + portal_fixture("launcher_captcha.html"), "text/html"));
        const auto session = login(portal, *form, "hero", "pw", token);
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), NetError(NetError::Captcha{}));
    }
}

// ---------------------------------------------------------------------------------------------- password cut

TEST_F(PortalLoginTest, PasswordsAreCutToTheFormsLimitInCharacters) {
    const auto form_with_limit = [](std::string_view max) {
        return std::string(R"(<form name="bgcdw_login_form" action="https://www.drakensang.com/en/login">)") +
               R"(<input type="text" name="u"><input type="password" name="p" maxlength=")" +
               std::string(max) + R"("></form>)";
    };
    const struct {
        std::string max;
        std::string password;
        std::string sent;
        bool event;
    } cases[] = {
        {" 16 ", "abcdefghijklmnopqrst", "abcdefghijklmnop", true},
        {"16", "abcdefghijklmnop", "abcdefghijklmnop", false},
        // Ten accented letters are twenty bytes but ten characters.
        {"16", "éééééééééé", "%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9", false},
        {"3", "ééééé", "%C3%A9%C3%A9%C3%A9", true},
        {"0", "secret", "", true},
    };
    for (const auto& c : cases) {
        fake.server().clear_requests();
        fake.set_launcher_page(form_with_limit(c.max), "u", "p");
        tovrin_test::ScopedCapture capture;
        (void)sign_in("hero", c.password);
        const auto posts = fake.server().requests("/en/login");
        ASSERT_EQ(posts.size(), 1u) << c.password;
        EXPECT_EQ(posts[0].body, "u=hero&p=" + c.sent) << c.password;
        const auto events =
            capture.sink().with_message("password longer than the form allows; sending it cut");
        ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.password;
        if (c.event) {
            EXPECT_EQ(events[0].target, "tovrin_net::portal");
            EXPECT_EQ(*events[0].field("max"), tovrin_core::text::trim(c.max));
        }
    }
}

// ---------------------------------------------------------------------------------------------- no password
// in logs

TEST_F(PortalLoginTest, NoPasswordEverReachesTheLog) {
    const std::string password = "Pa55-w0rd-X9q7"; // within the launcher form's limit
    const std::string cut = password.substr(0, 8);
    tovrin_test::ScopedCapture capture;

    fake.add_account("hero", password);
    const auto signed_in = sign_in("hero", password);
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display();
    ASSERT_FALSE(sign_in("hero", password + "-wrong").has_value());
    fake.land_on("https://localhost/en/launcher/start");
    ASSERT_FALSE(sign_in("hero", password).has_value());
    fake.set_launcher_page(R"(<form name="bgcdw_login_form" action="https://www.drakensang.com/en/login">)"
                           R"(<input type="password" name="password" maxlength="8"></form>)",
                           "username", "password");
    ASSERT_FALSE(sign_in("hero", password).has_value());
    fake.server().on("/en/login", tovrin_test::Reply::with_status(503));
    ASSERT_FALSE(sign_in("hero", password).has_value());
    fake.require_captcha("t");
    ASSERT_FALSE(sign_in("hero", password).has_value());

    const auto events = capture.sink().events();
    EXPECT_FALSE(events.empty());
    for (const auto& event : events) {
        for (const std::string_view secret : {std::string_view(password), std::string_view(cut)}) {
            EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
            for (const auto& f : event.fields) {
                EXPECT_EQ(f.value.find(secret), std::string::npos) << event.message << " " << f.name;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------- welcome page

TEST_F(PortalLoginTest, WelcomePageRefreshesOrLeavesTheSessionAlone) {
    fake.add_account("hero", "pw");
    auto session = sign_in("hero", "pw");
    ASSERT_TRUE(session.has_value()) << session.error().display();

    // A page without the account marker keeps the old id.
    std::string page = portal_fixture("welcome.html");
    page.replace(page.find("SemTmUid"), 8, "Other");
    fake.set_welcome_page(page);
    session->account_id = 7;
    session->worlds.clear();
    ASSERT_TRUE(welcome(*session).has_value());
    EXPECT_EQ(session->worlds.size(), 4u);
    EXPECT_EQ(session->account_id, 7u);

    // No world list: the unexpected page, named without its query; nothing changes.
    fake.set_welcome_page("<html><body><p>Nothing here</p></body></html>");
    const auto before = *session;
    const auto empty = welcome(*session);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(),
              NetError(NetError::Unexpected{"https://www.drakensang.com/en/launcher/welcome"}));
    EXPECT_EQ(session->worlds, before.worlds);

    // The portal ended the session: it shows the login page.
    fake.end_sessions("hero");
    const auto expired = welcome(*session);
    ASSERT_FALSE(expired.has_value());
    EXPECT_EQ(expired.error().display(), "the session expired, log in again");
    EXPECT_EQ(session->worlds, before.worlds);
    EXPECT_EQ(session->account_id, 7u);
}

TEST_F(PortalLoginTest, WelcomePageUsesTheSessionsHostAndLanguage) {
    PortalSession session;
    session.client = client().client;
    session.host = "eu2.drakensang.com";
    session.lang = Lang::Pt;
    const auto result = welcome(session);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NetError(NetError::SessionExpired{}));
    const auto requests = fake.server().requests("/pt/launcher/welcome");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, "eu2.drakensang.com");

    session.host = "bad host";
    EXPECT_EQ(welcome(session).error().display(),
              "the portal answered with an unexpected page: https://bad host/pt/launcher/welcome");
}

TEST(GameHostTest, HostsUnderTheGameDomain) {
    const std::string_view domain = "drakensang.com";
    for (const std::string_view host : {"www.drakensang.com", "a.b.DRAKENSANG.com", "eu-1.drakensang.com"}) {
        EXPECT_TRUE(is_game_host(host, domain)) << host;
        EXPECT_TRUE(is_game_host(host, "DrakenSang.COM")) << host;
    }
    // Only a plain host name with a non-empty label before the domain.
    for (const std::string_view host :
         {"drakensang.com", "evildrakensang.com", "www.drakensang.com.evil", "", ".drakensang.com",
          "a..drakensang.com", "a/b.drakensang.com", "evil.com/.drakensang.com", "a b.drakensang.com",
          "-a.drakensang.com", "a_b.drakensang.com"}) {
        EXPECT_FALSE(is_game_host(host, domain)) << host;
    }
    EXPECT_FALSE(is_game_host("www.drakensang.com", ""));
}

} // namespace
