// Portal sessions (module tovrin_net::portal): fetching the launcher page (login form and content-server
// host) and a session's welcome page (world list and account id), and the login post that turns an account
// into a `PortalSession`, telling apart signed in, refused (with the portal's message), captcha wanted and
// any other page. Passwords never reach a log line.
//
//   auto portal = http::build_portal_client(ex, env, lang, services);
//   auto launcher = co_await fetch_launcher_page(*portal, services);
//   auto session = co_await portal_login(*portal, launcher->form, user, password, std::nullopt, services);
//   co_await fetch_welcome_page(*session, services);   // later: refreshes worlds and account id in place
//
// The portal hosts, the game's domain and the clock of every wait come from the `Services` record.
#pragma once

#include "core/runtime/runtime.hpp"
#include "net/http/portal_fetch.hpp"
#include "net/net_error.hpp"
#include "net/portal/portal.hpp"
#include "net/services/services.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::portal {

using http::PortalClient;
using tovrin_core::runtime::Task;

inline constexpr std::string_view kTarget = "tovrin_net::portal";

// One signed-in portal account. Its environment and user name are its key in the session map.
struct PortalSession {
    std::string host; // where the login landed; every later page of the session is addressed on it
    std::vector<PortalWorld> worlds;
    std::optional<std::uint32_t> account_id;
    http::ClientHandle client; // shared with the PortalClient that logged in: it holds the login cookies
    Lang lang = tovrin_core::portal::kDefaultLang;
};

// "https://" + the session's host + "/" + its language code + "/" + path, or the unexpected-page error
// carrying the address text.
[[nodiscard]] std::expected<http::Url, NetError> portal_url(const PortalSession& session,
                                                            std::string_view path);

// Whether the host lies under the game's domain: a plain host name (`http::is_valid_host`) that ends with
// "." and the domain, compared ignoring ASCII case.
[[nodiscard]] bool is_game_host(std::string_view host, std::string_view game_domain);

struct LauncherPage {
    LoginForm form;
    std::optional<std::string> cdn_host; // the content servers' host, when the page names a usable one
};

// GETs "/" + language code + "/launcher?standalone=true" on the environment's portal host and reads its login
// form ("the launcher page has no login form" and the link errors as page errors) and content host.
Task<std::expected<LauncherPage, NetError>> fetch_launcher_page(PortalClient portal,
                                                                const services::Services& services);

// GETs the session's welcome page. The login page there is "the session expired, log in again"; a page
// without a readable world list is the unexpected-page error naming the page's address. On success the
// session's worlds are replaced, and its account id when the page names one; on failure it is unchanged.
Task<std::expected<void, NetError>> fetch_welcome_page(PortalSession& session,
                                                       const services::Services& services);

// Posts the login form once (never retried). A form with a site key and no token posts nothing and is the
// captcha error at once. The password is cut to the form's limit in characters. The answer decides:
// signed in (a new session on the host where the post landed, which must be under the game's domain), the
// refusal with the portal's message (or "wrong username or password"), the captcha error, or the
// unexpected-page error naming where the post landed.
Task<std::expected<PortalSession, NetError>> portal_login(PortalClient portal, LoginForm form,
                                                          std::string user, std::string password,
                                                          std::optional<std::string> token,
                                                          const services::Services& services);

} // namespace tovrin_net::portal
