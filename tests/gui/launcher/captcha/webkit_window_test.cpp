// The real captcha window on a virtual display: a WebKitGTK window loads the captcha page from the fake
// portal (reached through the local proxy that the network values name, its certificate vouched for by the
// test CA), a stand-in for the
// captcha service's script "solves" the captcha at once, and the sign-in must post exactly the token the
// widget produced. Runs in a process of its own: GTK is set up once per process.
#include "launcher/captcha/captcha.hpp"
#include "launcher/captcha/webkit_window.hpp"
#include "launcher/state/sign_in.hpp"
#include "tests/launcher/state/state_fixture.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/xvfb_display.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

namespace rt = tovrin_core::runtime;
using tovrin_test::Reply;

// Stands in for the captcha service: renders nothing and calls back at once with a token made from what
// it was given, so the test sees that the site key and the theme arrived and that the token survives the
// trip through the redirect address. On the way it opens a frame of another host, as the real widget does,
// and tries to take the whole window to another host, which must fail: the page it calls back from stays.
constexpr std::string_view kStandInScript = R"js(
var frame = document.createElement("iframe");
frame.src = "https://frames.drakensang.com/widget-frame";
document.body.appendChild(frame);
window.hcaptcha = {
  render: function (element, options) {
    location.href = "https://elsewhere.drakensang.com/away";
    setTimeout(function () {
      options.callback("P1_" + options.sitekey + "+/ =&\u00e9%" + options.theme);
    }, 1000);
  }
};
var onloadName = /[?&]onload=([^&]+)/.exec(document.currentScript.src)[1];
window[onloadName]();
)js";

constexpr std::string_view kSiteKey = "4c2a9e3b-10f4-4d1e-bb5e-0a9a1f2d3c4b"; // launcher_captcha.html's
const std::string kToken = "P1_" + std::string(kSiteKey) + "+/ =&\xC3\xA9%dark";

// The GTK main loop on a thread of its own, for the life of the object.
class GtkLoop {
  public:
    GtkLoop() {
        std::promise<bool> started;
        auto ready = started.get_future();
        thread_ = std::thread([&started] {
            const bool ok = gtk_init_check(nullptr, nullptr);
            started.set_value(ok);
            if (ok) {
                gtk_main();
            }
        });
        ok_ = ready.get();
    }
    ~GtkLoop() {
        if (ok_) {
            tovrin_platform::post_to_ui([] { gtk_main_quit(); });
        }
        thread_.join();
    }
    [[nodiscard]] bool ok() const { return ok_; }

  private:
    std::thread thread_;
    bool ok_ = false;
};

TEST(CaptchaWindowOnScreen, TheSolvedCaptchaReachesTheSignInDecodedOnce) {
    tovrin_test::XvfbDisplay display;
    ASSERT_TRUE(display.ready());
    tovrin_test::FakePortal portal;
    portal.add_account("Hero", "s3cret");
    portal.require_captcha(kToken);
    portal.server().on("/cdndata/__root.txt", Reply::text("7b1c\n"));
    portal.server().on("/stand-in/api.js", Reply::text(std::string(kStandInScript), "text/javascript"));
    // The web view knows no connect-to: it reaches the portal's name through the proxy that the network
    // values name.
    tovrin_test::ConnectProxy proxy(portal.server().port());
    auto config = tovrin_core::dev_network::network_config();
    config.captcha_script_url =
        "https://www.drakensang.com/stand-in/api.js?render=explicit&onload=tovrinCaptcha";
    config.web_proxy = proxy.url();
    tovrin_core::dev_network::install_network_config_for_tests(config);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    GtkLoop gtk;
    ASSERT_TRUE(gtk.ok());
    tovrin_launcher::captcha::WebKitWindows windows(tovrin_platform::post_to_ui);
    tovrin_test::StateFixture f{[&] { return portal.services(); }};
    f.state->sign_in_system.captcha = &windows;

    auto handle = rt::spawn(f.executor(), [&]() {
        return tovrin_launcher::state::sign_in_portal(*f.state, "Hero", std::string("s3cret"));
    });
    auto done = std::async(std::launch::async, [&] { return rt::block_on(f.executor(), handle.join()); });
    // A very wide bound: only a window that never answers runs into it.
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        handle.abort();
        std::string seen;
        for (const auto& request : portal.server().requests()) {
            seen += " " + request.method + " " + request.target;
        }
        std::string tunnels;
        for (const auto& target : proxy.requested()) {
            tunnels += " " + target;
        }
        FAIL() << "the captcha window never answered; the portal saw" << seen << "; the proxy tunnelled"
               << tunnels;
    }
    auto result = done.get();
    ASSERT_TRUE(result.has_value() && result->has_value()); // the waiting and the sign-in task both ended
    const auto& answer = **result;
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_FALSE(answer->empty());

    const auto posts = portal.login_posts();
    ASSERT_EQ(posts.size(), 1u);
    const auto fields = tovrin_test::form_fields(posts[0].body);
    EXPECT_EQ(fields.back(), (std::pair<std::string, std::string>{"h-captcha-response", kToken}));
    EXPECT_EQ(portal.server().requests("/stand-in/api.js").at(0).target,
              "/stand-in/api.js?render=explicit&onload=tovrinCaptcha");
    // The page came through the proxy; the redirect address is caught before it loads.
    const auto tunnelled = proxy.requested();
    EXPECT_NE(std::find(tunnelled.begin(), tunnelled.end(), "www.drakensang.com:443"), tunnelled.end());
    for (const auto& target : tunnelled) {
        EXPECT_EQ(target.find(tovrin_launcher::captcha::kRedirectHost), std::string::npos) << target;
    }
    tovrin_core::dev_network::install_network_config_for_tests(tovrin_core::dev_network::built_in_config());
}

} // namespace
