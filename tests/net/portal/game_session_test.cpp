// Choosing the world and fetching the play page against the fake portal.
#include "net/portal/game_session.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tovrin_net;
using namespace tovrin_net::portal;
using namespace tovrin_core::runtime;
using tovrin_core::env::Environment;
using tovrin_core::portal::Lang;
using tovrin_test::FakePortal;
using tovrin_test::FakeWorld;
using tovrin_test::RecordedRequest;
using tovrin_test::Reply;

// The referrer expected while the session is still on the www host.
constexpr std::string_view kWelcomeAddress = "https://www.drakensang.com/en/launcher/welcome";

class GameSessionTest : public ::testing::Test {
  protected:
    GameSessionTest() {
        fake.add_account("Hero", "s3cret");
        fake.set_worlds(
            {{"eu1.drakensang.com", "Europe 1", false}, {"eu2.drakensang.com", "Europe 2", true}});
        auto portal = http::build_portal_client(rt.executor(), Environment::Production, Lang::En, services);
        EXPECT_TRUE(portal);
        // Two layers come back: value() takes the result out of block_on, and what remains tells
        // whether the fetch worked.
        auto page = block_on(rt.executor(), fetch_launcher_page(*portal, services)).value();
        EXPECT_TRUE(page);
        auto signed_in = block_on(rt.executor(),
                                  portal_login(*portal, page->form, "Hero", "s3cret", std::nullopt, services))
                             .value();
        EXPECT_TRUE(signed_in) << signed_in.error().display();
        session = std::move(*signed_in);
        // Forgets the login traffic, so that request counts in the tests start at zero.
        fake.server().clear_requests();
    }

    std::expected<GameSession, NetError> open(std::string world) {
        // The call changes the session in place: choosing another world gives it a new host and
        // world list, while the failure tests expect the host to stay.
        return block_on(rt.executor(), open_game_session(session, std::move(world), services)).value();
    }

    [[nodiscard]] std::vector<RecordedRequest> gets() {
        std::vector<RecordedRequest> out;
        for (auto& r : fake.server().requests()) {
            if (r.method == "GET") {
                out.push_back(std::move(r));
            }
        }
        return out;
    }

    Runtime rt{2};
    FakePortal fake;
    // Built from fake, which must therefore be declared earlier. An advancing clock replaces the
    // fake's own, so waits don't take real time.
    services::Services services = [this] {
        services::Services s = fake.services();
        s.clock = std::make_shared<tovrin_test::ManualClock>(true);
        return s;
    }();
    PortalSession session;
};

TEST_F(GameSessionTest, TheActiveWorldGoesStraightToThePlayPageWithTheWelcomePageAsReferrer) {
    // Installed before open() runs, or the log record would be missed.
    tovrin_test::ScopedCapture capture;
    auto minted = open("eu2.drakensang.com");
    ASSERT_TRUE(minted) << minted.error().display();
    EXPECT_EQ(minted->world_name, "Europe 2");
    EXPECT_EQ(minted->page.instance_id, 42u);
    EXPECT_EQ(game_arg_value(minted->page.args, "sid"), "0123abcd-4567-89ef-ABCD-0123456789ab");
    EXPECT_EQ(session.host, "www.drakensang.com");

    const auto sent = gets();
    // One GET and no selection: the active world needs neither its link nor a fresh welcome page.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/en/play");
    EXPECT_EQ(sent[0].host, "www.drakensang.com");
    EXPECT_EQ(sent[0].header("referer"), std::string(kWelcomeAddress));
    EXPECT_TRUE(fake.selected_worlds().empty());

    const auto minted_log = capture.sink().with_message("game session minted");
    ASSERT_EQ(minted_log.size(), 1u);
    EXPECT_EQ(minted_log[0].target, "tovrin_net::portal");
    // The field carries the session's host, not the name or host of the world asked for.
    EXPECT_EQ(*minted_log[0].field("world"), "www.drakensang.com");
    EXPECT_EQ(*minted_log[0].field("instance"), "42");
}

TEST_F(GameSessionTest, AnotherWorldIsChosenThroughItsLinkAndTheSessionMovesToItsHost) {
    auto minted = open("eu1.drakensang.com");
    ASSERT_TRUE(minted) << minted.error().display();
    EXPECT_EQ(minted->world_name, "Europe 1");
    EXPECT_EQ(fake.selected_worlds(), std::vector<std::string>{"eu1.drakensang.com"});
    EXPECT_EQ(session.host, "eu1.drakensang.com");
    // The welcome page of the new host refreshed the world list.
    ASSERT_EQ(session.worlds.size(), 2u);
    EXPECT_TRUE(session.worlds[0].active);
    EXPECT_FALSE(session.worlds[1].active);

    // The world link, the welcome page on the new host, then the play page. The referrer follows
    // the move: the first request still names the www page, the last one names the page of eu1.
    const auto sent = gets();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/en/launcher/welcome?world=eu1.drakensang.com");
    EXPECT_EQ(sent[0].host, "eu1.drakensang.com");
    EXPECT_EQ(sent[0].header("referer"), std::string(kWelcomeAddress));
    EXPECT_EQ(sent[1].target, "/en/launcher/welcome");
    EXPECT_EQ(sent[1].host, "eu1.drakensang.com");
    EXPECT_EQ(sent[2].path, "/en/play");
    EXPECT_EQ(sent[2].host, "eu1.drakensang.com");
    EXPECT_EQ(sent[2].header("referer"), "https://eu1.drakensang.com/en/launcher/welcome");
}

TEST_F(GameSessionTest, AWorldOutsideTheListIsRefusedWithoutAskingThePortal) {
    // Worlds match by exact case, so EU1 isn't eu1.
    const auto minted = open("EU1.drakensang.com");
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error().display(), "unknown world EU1.drakensang.com");
    EXPECT_TRUE(fake.server().requests().empty());
}

TEST_F(GameSessionTest, AWorldLinkThatLandsOutsideTheGamesDomainIsAnUnexpectedPage) {
    // localhost is outside the domain, and the bare domain isn't accepted as a world's host
    // either.
    for (const std::string landing : {"localhost", "drakensang.com"}) {
        // The landing host serves a well-formed welcome page, so its host name is the sole reason
        // for the failure.
        fake.on_page("launcher/welcome", [landing](const RecordedRequest& request, bool) {
            return request.host == landing
                       ? Reply::text(
                             tovrin_test::welcome_page_with({{"eu1.drakensang.com", "Europe 1", true}}),
                             "text/html")
                       : Reply::redirect(302, "https://" + landing + "/en/launcher/welcome?token=secret");
        });
        const auto minted = open("eu1.drakensang.com");
        ASSERT_FALSE(minted) << landing;
        // The message drops the query, which keeps the token out of it.
        EXPECT_EQ(minted.error().display(),
                  "the portal answered with an unexpected page: https://" + landing + "/en/launcher/welcome");
        EXPECT_EQ(session.host, "www.drakensang.com");
        EXPECT_EQ(fake.server().count("/en/play"), 0u);
    }
}

TEST_F(GameSessionTest, TheLoginPageInsteadOfAWorldOrThePlayPageIsAnExpiredSession) {
    fake.end_sessions("Hero");
    // eu1 fails at its world link and eu2, being active, at the play page. That is why the play
    // page is counted once at the end.
    for (const auto* world : {"eu1.drakensang.com", "eu2.drakensang.com"}) {
        const auto minted = open(world);
        ASSERT_FALSE(minted) << world;
        EXPECT_TRUE(minted.error().is<NetError::SessionExpired>()) << minted.error().display();
        EXPECT_EQ(minted.error().display(), "the session expired, log in again");
        EXPECT_EQ(session.host, "www.drakensang.com");
    }
    EXPECT_EQ(fake.server().count("/en/play"), 1u);
}

TEST_F(GameSessionTest, APlayPageThatEndsElsewhereOrCannotBeReadFailsWithItsOwnText) {
    // The loop opens eu2, the active world, so each answer is the first page that open() gets. A
    // redirect is reported without its query, a value lacking a name and an unusable root URL give
    // different texts, and a page without a command line has an error of its own.
    const struct {
        Reply answer;
        std::string error;
    } cases[] = {
        {Reply::redirect(302, "https://www.drakensang.com/en/launcher/welcome?from=play"),
         "the portal answered with an unexpected page: play redirected to "
         "https://www.drakensang.com/en/launcher/welcome"},
        {Reply::text(tovrin_test::play_page_with("-sid 0123abcd-4567-89ef-ABCD-0123456789ab stray"),
                     "text/html"),
         "stray value without an argument name"},
        {Reply::text(tovrin_test::play_page_with("-sid 0123abcd-4567-89ef-ABCD-0123456789ab -rootkey "
                                                 "00112233445566778899AABBCCDDEEFF -rooturl httpnz://dl"),
                     "text/html"),
         "the play page gave an invalid -rooturl"},
        {Reply::text("<html><body>maintenance</body></html>", "text/html"),
         "the play page holds no game command line"},
    };
    for (const auto& c : cases) {
        fake.on_page("play", [answer = c.answer](const RecordedRequest&, bool) { return answer; });
        const auto minted = open("eu2.drakensang.com");
        ASSERT_FALSE(minted) << c.error;
        EXPECT_EQ(minted.error().display(), c.error);
        EXPECT_EQ(command_kind(minted.error()), CommandKind::Network);
    }
}

} // namespace
