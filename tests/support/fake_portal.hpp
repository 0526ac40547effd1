// A stand-in for the game's web portal on 127.0.0.1, for the tests of the sign-in, play and keep-alive code.
// It answers every host under the game's domain (through the connect-to seam, with the test CA), from the
// small HTML pages in tests/fixtures/portal, and keeps sessions in a cookie set for the whole domain:
//
//   GET  /{lang}/launcher?standalone=true   the launcher page (login form, content host)
//   POST /{lang}/login                      the login: with the right password a redirect (setting the
//                                           session cookie) to the landing address; else the refusal page,
//                                           or the captcha form when a captcha is required and the post
//                                           carries no right token
//   GET  /{lang}/launcher/welcome           the welcome page (world table, account id) with a live session
//                                           cookie, else the launcher page
//   GET  /{lang}/launcher/start             a page without world table or login form
//   GET  /{lang}/play                       the play page with a live session, else the launcher page
//   GET  /{lang}/launcher/welcome?world=H   (the world links of `set_worlds`) with a live session: makes
//                                           world H the account's current one, then the welcome page
//   GET  /{lang}/logout                     ends the session
//
//   tovrin_test::FakePortal portal;                 // installs the network overrides while it lives
//   portal.add_account("Hero", "s3cret");
//   ... sign in against https://www.drakensang.com ...
//   portal.login_posts()[0].body;                   // the exact form body
#pragma once

#include "tests/support/https_server.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin_test {

// The text of a file in tests/fixtures/portal.
[[nodiscard]] std::string portal_fixture(const std::string& name);

// One world of a generated welcome page.
struct FakeWorld {
    std::string host;
    std::string name;
    bool active = false; // the account's current world
};

// A welcome page listing the worlds (account id 48151623). Each world's link is its host's welcome page
// with the query "world=" + host: opening it makes the world the current one (on the fake portal).
[[nodiscard]] std::string welcome_page_with(const std::vector<FakeWorld>& worlds);

// A play page whose script starts the game with this command line.
[[nodiscard]] std::string play_page_with(std::string_view command_line);

// The fields of an application/x-www-form-urlencoded body, decoded, in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body);

class FakePortal {
  public:
    FakePortal();
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // An account the login accepts; user names compare exactly, as the portal received them.
    void add_account(std::string user, std::string password);

    // The launcher page (default: launcher.html, whose form posts "login" and "pw").
    void set_launcher_page(std::string html, std::string user_field = "login",
                           std::string password_field = "pw");
    // From now on a login needs the captcha token: a post without "h-captcha-response" equal to `token` is
    // answered with the captcha form (launcher_captcha.html, with `message` as its error). The launcher page
    // shows that form from now on when `on_launcher_page`, else from the first such answer on.
    void require_captcha(std::string token, bool on_launcher_page = true,
                         std::optional<std::string> message = std::nullopt);
    // The portal's own pages (launcher page, captcha form) name `host` instead of www.drakensang.com in their
    // addresses, as another environment's portal does. Set the landing address with `land_on` as well.
    void serve_as(std::string host);
    // Where a successful login redirects to (default: https://www.drakensang.com/en/launcher/welcome).
    void land_on(std::string address);
    void set_refusal_page(std::string html); // default: login_refused.html
    void set_welcome_page(std::string html); // default: welcome.html
    void set_play_page(std::string html);    // default: play.html

    // The welcome page lists these worlds from now on; opening a world's link (with a live session) makes
    // that world the only active one.
    void set_worlds(std::vector<FakeWorld> worlds);
    // The scripted answer to a page (the path after the language code) instead of the portal's own, with
    // whether the request carries a live session. It runs under the portal's lock: it must not call the
    // portal.
    void on_page(std::string page, std::function<Reply(const RecordedRequest&, bool signed_in)> answer);
    // The hosts of the worlds made current through their links, in order.
    [[nodiscard]] std::vector<std::string> selected_worlds() const;

    // Ends every session of the account: its pages show the login page again.
    void end_sessions(std::string_view user);

    [[nodiscard]] HttpsServer& server() { return *server_; }
    [[nodiscard]] const HttpsServer& server() const { return *server_; }
    // The record with the network settings that lead to this portal.
    [[nodiscard]] const tovrin_net::services::Services& services() const { return network_->services(); }
    // Every login post received, in order.
    [[nodiscard]] std::vector<RecordedRequest> login_posts() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::unique_ptr<HttpsServer> server_;
    std::unique_ptr<ScopedTestNetwork> network_;
};

} // namespace tovrin_test
