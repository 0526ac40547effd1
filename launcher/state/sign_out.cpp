/*
 * Ends one account's portal session: takes it out of the shared map, then requests the portal's
 * logout page with the session's own client. The `sessions` lock is held throughout, so a slow
 * logout also delays sign-ins of other accounts.
 */
#include "launcher/state/sign_out.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "net/http/portal_fetch.hpp"
#include "net/portal/login.hpp"

#include <utility>

namespace tovrin_launcher::state {

namespace tlog = tovrin_core::log;
namespace portal = tovrin_net::portal;
using tovrin_core::runtime::Task;
using tovrin_net::NetError;

namespace {

// The page's text is dropped; only whether the fetch succeeded counts.
Task<std::expected<void, NetError>> log_out(const portal::PortalSession& session, const Services& services) {
    auto logout = portal::portal_url(session, "logout");
    if (!logout) {
        co_return std::unexpected(std::move(logout.error()));
    }
    auto fetching = tovrin_net::http::portal_get_text(session.client->get(logout->str()), services);
    auto page = co_await std::move(fetching);
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    co_return std::expected<void, NetError>{};
}

} // namespace

Task<void> sign_out_portal(std::shared_ptr<AppState> state, Environment env, std::string user) {
    const SessionKey key{env, tovrin_core::text::to_lower(user)};
    auto locking = state->sessions_mutex.lock();
    auto sessions_lock = co_await std::move(locking);
    const auto found = state->sessions.find(key);
    if (found == state->sessions.end()) {
        co_return;
    }
    // Moved out before the erase, since the logout still needs the session's client. The entry is
    // gone before the request starts, so a failed logout does not bring it back.
    const portal::PortalSession session = std::move(found->second);
    state->sessions.erase(found);
    auto logging_out = log_out(session, state->services);
    const auto done = co_await std::move(logging_out);
    if (!done) {
        tlog::debug(kLogTarget, "portal logout failed", tlog::field("error", done.error().display()));
    }
}

} // namespace tovrin_launcher::state
