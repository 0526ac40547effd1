/*
 * Turns a chosen world into a game session through a chain of portal requests, each needing the
 * one before. open_game_session finds the world in the session's list, has select_world switch to
 * it when it is not active, and then reads the play page. The session is shared state:
 * select_world changes its host and worlds, and the later addresses are built from that host. The
 * first error ends the chain and is handed to the caller.
 */
#include "net/portal/game_session.hpp"

#include "core/log/log.hpp"

#include <algorithm>
#include <utility>

namespace tovrin_net::portal {

namespace tlog = tovrin_core::log;

namespace {

// GETs the address with the welcome page as referrer; the login page there means the session expired.
Task<std::expected<http::PortalPage, NetError>> fetch_signed_in(const PortalSession& session,
                                                                const http::Url& address,
                                                                const http::Url& welcome,
                                                                const services::Services& services) {
    auto request = session.client->get(address);
    request.header("referer", welcome.str());
    auto page = co_await http::portal_get_text(std::move(request), services);
    // An expired session is recognized by the content of an otherwise successful answer; a failed
    // request is passed on unchanged.
    if (page && is_login_page(page->text)) {
        co_return std::unexpected(NetError::SessionExpired{});
    }
    co_return page;
}

// Opens the world's link, which makes it the account's current world, and moves the session to the host
// where the link landed.
Task<std::expected<void, NetError>> select_world(PortalSession& session, const PortalWorld& world,
                                                 const services::Services& services) {
    // Built before the session moves, so the referrer names the host the session is leaving.
    auto welcome = portal_url(session, "launcher/welcome");
    if (!welcome) {
        co_return std::unexpected(std::move(welcome.error()));
    }
    auto page = co_await fetch_signed_in(session, world.link, *welcome, services);
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    // Checked before the session is touched: a landing elsewhere leaves the old host in place.
    if (!is_game_host(page->url.host(), services.network->game_domain)) {
        co_return std::unexpected(NetError::Unexpected{http::page_address(page->url)});
    }
    // Must be set before the welcome page is fetched, because that request is addressed on
    // session.host.
    session.host = page->url.host();
    co_return co_await fetch_welcome_page(session, services);
}

Task<std::expected<PlayPage, NetError>> fetch_play_page(const PortalSession& session,
                                                        const services::Services& services) {
    auto play = portal_url(session, "play");
    if (!play) {
        co_return std::unexpected(std::move(play.error()));
    }
    auto welcome = portal_url(session, "launcher/welcome");
    if (!welcome) {
        co_return std::unexpected(std::move(welcome.error()));
    }
    auto page = co_await fetch_signed_in(session, *play, *welcome, services);
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    // Looks at the address where the request ended after redirects: a path of "/en/play" passes,
    // "/en/launcher" does not.
    if (!page->url.path().ends_with("/play")) {
        co_return std::unexpected(
            NetError::Unexpected{"play redirected to " + http::page_address(page->url)});
    }
    auto parsed = parse_play_page(page->text);
    if (!parsed) {
        co_return std::unexpected(NetError::Page{std::move(parsed.error())});
    }
    co_return std::move(*parsed);
}

} // namespace

Task<std::expected<GameSession, NetError>> open_game_session(PortalSession& session, std::string world,
                                                             const services::Services& services) {
    // The host must match exactly, including case.
    const auto found = std::ranges::find(session.worlds, world, &PortalWorld::host);
    if (found == session.worlds.end()) {
        co_return std::unexpected(NetError::UnknownWorld{std::move(world)});
    }
    // A copy: the world list is replaced when the world is selected.
    const PortalWorld chosen = *found;
    // The active world needs no switch, so the session keeps its host and list and only the play
    // page is requested.
    if (!chosen.active) {
        auto selected = co_await select_world(session, chosen, services);
        if (!selected) {
            co_return std::unexpected(std::move(selected.error()));
        }
    }
    auto page = co_await fetch_play_page(session, services);
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    // Logs the host and the instance only, since the page's command line carries the session
    // itself.
    tlog::info(kTarget, "game session minted", tlog::field("world", session.host),
               tlog::field("instance", page->instance_id));
    // The name comes from the copy, so it is the one listed when the world was chosen, even if the
    // list was refreshed since.
    co_return GameSession{std::move(*page), chosen.name};
}

} // namespace tovrin_net::portal
