// The game's web portal, page side: the checks every link taken from a page must pass (addresses are the
// HTTP layer's `http::Url`, read as a browser reads them), and the readers of the portal's pages (login
// form, world table, account id, the login-page rule, the content servers' host). The readers are plain
// functions of the page text; none touches the network. The fetches and the login post are in
// net/portal/login.hpp, the play page in net/portal/play_page.hpp.
#pragma once

#include "core/portal/portal.hpp"
#include "net/http/url.hpp"
#include "net/net_error.hpp"
#include "net/portal/selector.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin_net::portal {

using tovrin_core::portal::Lang;

// ------------------------------------------------------------------------------------------------ addresses

// A link taken from a portal page: an absolute https address (read as a browser reads it) whose host is a
// plain host name. Any failure is the page error "the page links to an invalid URL: " with the first 80
// characters of the text.
[[nodiscard]] std::expected<http::Url, PageError> parse_page_link(std::string_view text);

// "https://" + host + "/" + language code + "/" + path; the unexpected-page error carrying the address text
// when that does not parse.
[[nodiscard]] std::expected<http::Url, NetError> portal_url(std::string_view host, Lang lang,
                                                            std::string_view path);

// ---------------------------------------------------------------------------------------------- page readers

// The portal's login form.
struct LoginForm {
    http::Url action;                                        // where the form posts to
    std::vector<std::pair<std::string, std::string>> hidden; // hidden inputs (name, value), in page order
    std::string username_field = "username";
    std::string password_field = "password";
    std::optional<std::uint64_t> password_max; // characters
    std::optional<std::string> site_key;       // the captcha's site key

    friend bool operator==(const LoginForm&, const LoginForm&) = default;
};

// One row of the portal's world table.
struct PortalWorld {
    std::string name;
    std::string host;
    std::string region;
    std::string group; // the last section heading above the row
    http::Url link;    // opening it makes this world the account's current one
    bool active = false;
    bool visited = false;
    bool hidden = false;

    friend bool operator==(const PortalWorld&, const PortalWorld&) = default;
};

// The element's text: the text of its own and its descendants' text nodes in page order, each split at
// Unicode white space, the pieces joined by one space (so separate nodes are always separated).
[[nodiscard]] std::string element_text(portal::Element element);

// The login form (form[name="bgcdw_login_form"]), or "the launcher page has no login form", or the link
// error of its action.
[[nodiscard]] std::expected<LoginForm, PageError> parse_login_form(std::string_view page);

// The rows of the world table (#server-list), at least one, or "the welcome page lists no worlds", or the
// link error of the first bad world link (no partial list).
[[nodiscard]] std::expected<std::vector<PortalWorld>, PageError> parse_world_list(std::string_view page);

// The portal account id after the "SemTmUid" marker: a quoted non-zero unsigned 32-bit decimal number.
[[nodiscard]] std::optional<std::uint32_t> find_account_uid(std::string_view page);

// Whether the page is the portal's login page, i.e. not signed in: it carries the login form and no world
// table, no game start script and no account id.
[[nodiscard]] bool is_login_page(std::string_view page);

// What a login page shown again after the login post says.
struct RefusalPage {
    // The first non-empty text of the portal's error elements (those of the translations block aside).
    std::optional<std::string> message;
    // The page's login form can be read and wants a captcha.
    bool captcha = false;
    // The message is only the translations block's prompt to solve the captcha.
    bool message_asks_for_captcha = false;
};
[[nodiscard]] RefusalPage read_refusal_page(std::string_view page);

// The content servers' host that the launcher page's getCdnHost() returns, when it is a plain host name.
[[nodiscard]] std::optional<std::string> find_cdn_host(std::string_view page);

namespace detail {
// An unsigned decimal number with an optional leading "+" and nothing else, not above `max`.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
} // namespace detail

} // namespace tovrin_net::portal
