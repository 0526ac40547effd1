/*
 * Tests the captcha code at three depths: decoding a token from a query string, judging single
 * navigations, and running the whole window wait against a scripted window source. In the
 * navigation tests a token goes in through the callback's slot and comes out of the receiver,
 * which stands for the waiting login. The window tests script the window with play before they
 * call wait, then compare the answer and the recorded calls. Captured logs separate the outcomes
 * that are reported from those dropped silently.
 */
#include "launcher/captcha/captcha.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/scripted_captcha.hpp"

#include <gtest/gtest.h>

namespace {

namespace rt = tovrin_core::runtime;
using namespace tovrin_launcher::captcha;
using tovrin_core::env::Environment;

using Answer = std::expected<std::optional<std::string>, std::string>;
const std::string kRedirect = "https://" + std::string(kRedirectHost) + "/captcha";

TEST(TokenFromQuery, TakesTheFirstTokenDecodedOnce) {
    // Decoding happens once: %252B gives %2B, and a second pass would turn that into a plus. A
    // bare plus becomes a space, keys are decoded before they are compared, and a missing token
    // reads the same as an empty one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"token=abc", "abc"},
        {"a=1&token=P1%2Bx%2Fy%3D", "P1+x/y="},
        {"token=a+b", "a b"},
        {"token=%252B", "%2B"},
        {"token=%E2%9C%93", "\xE2\x9C\x93"},
        {"tok%65n=key", "key"},
        {"token=first&token=second", "first"},
        {"token", ""},
        {"tokens=1&x=token", ""},
        {"", ""},
    };
    for (const auto& [query, token] : cases) {
        EXPECT_EQ(token_from_query(query), token) << query;
    }
}

class NavigationTest : public ::testing::Test {
  protected:
    NavigationTest() {
        auto [tx, rx] = rt::oneshot<std::string>();
        slot = std::make_unique<TokenSlot>(std::move(tx));
        receiver.emplace(std::move(rx));
    }

    bool go(const std::string& url) { return on_captcha_navigation(*slot, "www.drakensang.com", url); }

    // Blocks until the receive ends; a failed task and a channel that yields nothing both come
    // back as nullopt.
    std::optional<std::string> received() {
        rt::Runtime runtime(1);
        auto r = rt::block_on(runtime.executor(), [&]() { return receiver->receive(); });
        return r ? *r : std::nullopt;
    }

    std::unique_ptr<TokenSlot> slot;
    // Optional so that a test can destroy the receiving end while the slot still holds the sender.
    std::optional<rt::OneshotReceiver<std::string>> receiver;
    tovrin_test::ScopedCapture log;
};

TEST_F(NavigationTest, OnlyThePortalHostIsAllowed) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://www.drakensang.com/cdndata/__root.txt", true},
        {"http://www.drakensang.com/any?query=1#f", true},
        {"https://WWW.drakensang.com/", true}, // hosts compare as the browser writes them: lower case
        {"https://www.drakensang.com.evil.example/", false},
        {"https://drakensang.com/", false},
        {"https://newassets.hcaptcha.com/captcha/v1/", false},
        {"about:blank", false},
        {"data:text/html,hello", false},
        {"not a url", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(go(url), allowed) << url;
    }
    EXPECT_TRUE(log.events().empty());
}

TEST_F(NavigationTest, TheRedirectIsRefusedAndItsTokenDeliveredOnce) {
    // The redirect answers false even though it carries the token: the token is taken from the URL
    // and the page is not loaded.
    EXPECT_FALSE(go(kRedirect + "?token=P1%2Bx%2Fy"));
    EXPECT_FALSE(go(kRedirect + "?token=second"));

    EXPECT_EQ(received(), "P1+x/y");
    // The second callback finds the slot empty and is dropped without a word.
    EXPECT_TRUE(log.events().empty());
}

TEST_F(NavigationTest, ATokenAfterTheLoginGaveUpIsLoggedAndDropped) {
    // With the receiver gone the slot is still full, so the send is tried and fails, which is
    // logged, unlike a callback that finds the slot empty.
    receiver.reset();

    EXPECT_FALSE(go(kRedirect + "?token=late"));

    const auto late = log.sink().with_message("captcha token arrived after the login gave up");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].level, tovrin_core::log::Level::Debug);
    EXPECT_EQ(late[0].target, "tovrin_launcher::captcha");
}

TEST(CaptchaScript, CarriesItsValuesJsonEncoded) {
    const auto script =
        captcha_script("captcha.tovrin.invalid", "key\"</script><b>", "https://js.example/1/api.js?a=1&b=2");
    // JSON encoding escapes the quote but leaves the angle brackets as they are.
    EXPECT_NE(script.find("var siteKey = \"key\\\"</script><b>\";"), std::string::npos) << script;
    EXPECT_NE(script.find("var redirectHost = \"captcha.tovrin.invalid\";"), std::string::npos);
    EXPECT_NE(script.find("var scriptUrl = \"https://js.example/1/api.js?a=1&b=2\";"), std::string::npos);
    EXPECT_NE(script.find(
                  "html,body{margin:0;height:100%;background:#16161a}body{display:grid;place-items:center}"),
              std::string::npos);
    // None of the inputs contains an @, so one found here would come from the script's own text.
    EXPECT_EQ(script.find('@'), std::string::npos);
}

class CaptchaWindowTest : public ::testing::Test {
  protected:
    Answer wait(std::string site_key = "4c2a-9e3b") {
        auto r = rt::block_on(runtime.executor(),
                              [&]() { return captcha_window(windows, Environment::Stablebuild, site_key); });
        EXPECT_TRUE(r.has_value());
        // Waits for the scripted window to finish, so that the decisions and closes read
        // afterwards are complete.
        windows.wait_idle();
        return r ? std::move(*r) : std::unexpected(std::string("task failed"));
    }

    rt::Runtime runtime{2};
    tovrin_test::ScriptedCaptcha windows;
    tovrin_test::ScopedCapture log;
};

TEST_F(CaptchaWindowTest, ASolvedCaptchaClosesTheWindowAndAnswersTheToken) {
    // The three navigations give the decisions true, false, false: the portal page loads, the
    // foreign host is refused, and the redirect is refused while its token abc%2B1 becomes abc+1.
    windows.play({.navigations = {"https://stablebuild.drakensang.com/cdndata/__root.txt",
                                  "https://elsewhere.example/", kRedirect + "?token=abc%2B1"}});

    EXPECT_EQ(wait(), Answer(std::optional<std::string>("abc+1")));

    ASSERT_EQ(windows.opened().size(), 1u);
    const auto spec = windows.opened()[0];
    EXPECT_EQ(spec.label, "captcha");
    EXPECT_EQ(spec.title, "Drakensang captcha");
    EXPECT_EQ(spec.width, 520);
    EXPECT_EQ(spec.height, 720);
    EXPECT_EQ(spec.page, "https://stablebuild.drakensang.com/cdndata/__root.txt");
    EXPECT_NE(spec.init_script.find("\"4c2a-9e3b\""), std::string::npos);
    EXPECT_EQ(windows.decisions(), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(windows.closes(), 1u);
    EXPECT_EQ(windows.closes_of_gone_windows(), 0u);
}

TEST_F(CaptchaWindowTest, ClosingTheWindowEndsTheWaitWithoutToken) {
    // A closed window is a successful answer without a token, not an error. The close that follows
    // still runs and only leaves a log entry.
    windows.play({.player_closes = true});

    EXPECT_EQ(wait(), Answer(std::optional<std::string>()));

    const auto gone = log.sink().with_message("captcha window already gone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(*gone[0].field("error"), "the window is already closed");
}

TEST_F(CaptchaWindowTest, ARedirectWithoutTokenAnswersTheEmptyToken) {
    // The empty string is a token that was delivered, distinct from the nullopt of a closed
    // window.
    windows.play({.navigations = {kRedirect + "?other=1"}});
    EXPECT_EQ(wait(), Answer(std::optional<std::string>("")));
}

TEST_F(CaptchaWindowTest, AWindowThatCannotOpenIsTheFailure) {
    windows.play({.open_error = "cannot open display"});
    EXPECT_EQ(wait(), Answer(std::unexpected("the captcha window did not open: cannot open display")));
}

} // namespace
