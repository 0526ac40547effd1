/*
 * Signs an account in to the portal and keeps the resulting session filled. The launcher page
 * supplies the login form, portal_login posts it and sorts the answer by content and landing host,
 * and fetch_welcome_page loads the world list when the landing page has none, or later to refresh
 * it. The HTTP client handle is passed from the portal client to the session, so the cookies set
 * by the login go with the later requests. Errors are returned as values, and a session is built
 * only after the landing host was accepted.
 */
#include "net/portal/login.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"

#include <utility>

namespace tovrin_net::portal {

namespace tlog = tovrin_core::log;
namespace text = tovrin_core::text;

std::expected<http::Url, NetError> portal_url(const PortalSession& session, std::string_view path) {
    return portal_url(session.host, session.lang, path);
}

bool is_game_host(std::string_view host, std::string_view game_domain) {
    // At least one byte must stand before the dot, which also keeps the substr below in range.
    // With "example.com" (11 bytes), "a.example.com" (13) passes and ".example.com" (12) fails.
    if (game_domain.empty() || host.size() <= game_domain.size() + 1 || !http::is_valid_host(host)) {
        return false;
    }
    const std::string_view tail = host.substr(host.size() - game_domain.size() - 1);
    return tail.front() == '.' && text::equal_ignoring_ascii_case(tail.substr(1), game_domain);
}

Task<std::expected<LauncherPage, NetError>> fetch_launcher_page(PortalClient portal,
                                                                const services::Services& services) {
    const auto& host = services.network->portal_hosts.at(tovrin_core::env::index(portal.env));
    auto url = portal_url(host, portal.lang, "launcher?standalone=true");
    if (!url) {
        co_return std::unexpected(std::move(url.error()));
    }
    auto page = co_await http::portal_get_text(portal.client->get(*url), services);
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    auto form = parse_login_form(page->text);
    if (!form) {
        co_return std::unexpected(NetError::Page{std::move(form.error())});
    }
    // Only the form is required; a page that names no content host still succeeds with that field
    // empty.
    co_return LauncherPage{std::move(*form), find_cdn_host(page->text)};
}

Task<std::expected<void, NetError>> fetch_welcome_page(PortalSession& session,
                                                       const services::Services& services) {
    auto url = portal_url(session, "launcher/welcome");
    if (!url) {
        co_return std::unexpected(std::move(url.error()));
    }
    auto page = co_await http::portal_get_text(session.client->get(*url), services);
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    // Tested before the world list is parsed, so an expired session is reported as such and not as
    // an unexpected page.
    if (is_login_page(page->text)) {
        co_return std::unexpected(NetError::SessionExpired{});
    }
    auto worlds = parse_world_list(page->text);
    if (!worlds) {
        co_return std::unexpected(NetError::Unexpected{http::page_address(page->url)});
    }
    // The first write to the session, placed after the last check that can fail.
    session.worlds = std::move(*worlds);
    if (const auto id = find_account_uid(page->text)) {
        session.account_id = id;
    }
    co_return std::expected<void, NetError>{};
}

Task<std::expected<PortalSession, NetError>> portal_login(PortalClient portal, LoginForm form,
                                                          std::string user, std::string password,
                                                          std::optional<std::string> token,
                                                          const services::Services& services) {
    if (!token && form.site_key) {
        tlog::info(kTarget, "login form wants a captcha; not posting");
        co_return std::unexpected(NetError::Captcha{});
    }

    // A copy of the hidden fields, which go back to the portal unchanged ahead of the user name
    // and password.
    std::vector<std::pair<std::string, std::string>> fields = form.hidden;
    fields.emplace_back(form.username_field, std::move(user));
    // The limit counts characters, not bytes, so text outside ASCII is not cut inside a character.
    // With a limit of 16, a password of 20 characters is sent as its first 16.
    if (form.password_max && text::char_count(password) > *form.password_max) {
        tlog::info(kTarget, "password longer than the form allows; sending it cut",
                   tlog::field("max", *form.password_max));
        password = text::first_chars(password, static_cast<std::size_t>(*form.password_max));
    }
    fields.emplace_back(form.password_field, std::move(password));
    // A token for a form without a site key is left out, and the answer is then judged as if none
    // had been given.
    const bool sent_token = token.has_value() && form.site_key.has_value();
    // The token goes out under the response field names of both reCAPTCHA and hCaptcha, so either
    // kind of form finds it.
    if (sent_token) {
        fields.emplace_back("g-recaptcha-response", *token);
        fields.emplace_back("h-captcha-response", *token);
    }

    auto request = portal.client->post(form.action.str());
    request.form(fields);
    // The fields hold the password: let them go before anything else can fail or be logged.
    fields.clear();
    auto page = co_await http::portal_get_text(std::move(request), services);
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    const std::string landed = http::page_address(page->url);
    tlog::info(kTarget, "login post answered", tlog::field("landed", landed));

    if (is_login_page(page->text)) {
        auto refusal = read_refusal_page(page->text);
        tlog::info(kTarget, "login refused", tlog::field("landed", landed),
                   tlog::field("error", refusal.message ? std::string_view(*refusal.message) : "none shown"),
                   tlog::field("captcha", refusal.captcha));
        // A message that merely asks for the captcha says nothing about the account. Dropping it
        // lets the next test report the captcha error even after a token was sent.
        if (refusal.message_asks_for_captcha) {
            refusal.message.reset();
        }
        // Without a sent token, a captcha on the page decides. With one, a remaining message such
        // as a wrong password matters more and is returned as the refusal.
        if (refusal.captcha && (!sent_token || !refusal.message)) {
            co_return std::unexpected(NetError::Captcha{});
        }
        co_return std::unexpected(NetError::Refused{refusal.message.value_or("wrong username or password")});
    }

    const auto landing = http::read_web_address(page->url.str());
    const auto host = landing ? std::optional<std::string>(landing->host()) : std::nullopt;
    // An address that cannot be read has no host and ends in the same error as a foreign host.
    if (!host || !is_game_host(*host, services.network->game_domain)) {
        co_return std::unexpected(NetError::Unexpected{landed});
    }
    PortalSession session;
    session.host = *host;
    session.account_id = find_account_uid(page->text);
    session.client = portal.client;
    session.lang = portal.lang;
    // A landing page that already lists the worlds saves a request. Otherwise the welcome page
    // must supply them, and its failure fails the login.
    if (auto worlds = parse_world_list(page->text)) {
        session.worlds = std::move(*worlds);
    } else {
        auto filled = co_await fetch_welcome_page(session, services);
        if (!filled) {
            co_return std::unexpected(std::move(filled.error()));
        }
    }
    tlog::info(kTarget, "logged in", tlog::field("world", session.host),
               tlog::field("worlds", session.worlds.size()));
    co_return session;
}

} // namespace tovrin_net::portal
