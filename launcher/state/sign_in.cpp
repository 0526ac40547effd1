/*
 * Gets an account a portal session and answers with its worlds, holding the `sessions` lock from
 * the lookup until the new session is stored. Without a typed password a stored session is tried
 * first, then the saved password. `log_in` does the exchange with the portal, at most two posts
 * with a captcha between them, and keeps a failed captcha window apart from portal errors because
 * `sign_in_portal` answers them with different command errors. A new login ends by recording the
 * account in the profile under the settings lock.
 */
#include "launcher/state/sign_in.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "launcher/captcha/captcha.hpp"
#include "launcher/vault/vault.hpp"
#include "net/http/portal_fetch.hpp"
#include "net/portal/login.hpp"

#include <algorithm>

namespace tovrin_launcher::state {

namespace tlog = tovrin_core::log;
namespace portal = tovrin_net::portal;
using dto::CommandError;
using tovrin_core::runtime::Task;
using tovrin_net::NetError;

namespace {

// What ends a login that did not sign in: the portal layer's error, or the captcha window's own failure.
struct LoginFailure {
    // Empty exactly when the captcha window itself failed; only then does `window_error` hold the
    // reason, so callers test this field first.
    std::optional<NetError> net;
    std::string window_error;
};

void record_account(dto::Profile& profile, const std::string& user, std::optional<std::uint32_t> account_id) {
    // Compared without ASCII case: signing in as "Player" and later as "PLAYER" keeps the one
    // entry "Player", while `last_account` becomes "PLAYER".
    const bool known = std::ranges::any_of(profile.accounts, [&](const std::string& account) {
        return tovrin_core::text::equal_ignoring_ascii_case(account, user);
    });
    if (!known) {
        profile.accounts.push_back(user);
    }
    // A login without an id leaves an id recorded earlier in place.
    if (account_id) {
        profile.account_ids[tovrin_core::text::to_lower(user)] = *account_id;
    }
    profile.last_account = user;
}

// Builds a portal client, reads its login form and posts it; when the portal wants a captcha, solves one in
// the captcha window and posts once more with its token.
Task<std::expected<portal::PortalSession, LoginFailure>>
log_in(AppState& state, const dto::Settings& settings, const std::string& user, const std::string& password) {
    const auto& services = state.services;
    auto client =
        tovrin_net::http::build_portal_client(state.executor, settings.env, settings.lang, services);
    if (!client) {
        co_return std::unexpected(LoginFailure{client.error(), {}});
    }
    auto fetching = portal::fetch_launcher_page(*client, services);
    auto page = co_await std::move(fetching);
    if (!page) {
        co_return std::unexpected(LoginFailure{page.error(), {}});
    }
    portal::LoginForm form = std::move(page->form);
    auto posting = portal::portal_login(*client, form, user, password, std::nullopt, services);
    auto login = co_await std::move(posting);
    if (login) {
        co_return std::move(*login);
    }
    // Only a captcha demand leads to a second attempt; a refused password or a network error is
    // final here.
    if (!login.error().is<NetError::Captcha>()) {
        co_return std::unexpected(LoginFailure{login.error(), {}});
    }
    if (!form.site_key) {
        // The portal asked for the captcha only in its answer: the launcher page now shows the widget's key.
        auto refetching = portal::fetch_launcher_page(*client, services);
        auto again = co_await std::move(refetching);
        if (!again) {
            co_return std::unexpected(LoginFailure{again.error(), {}});
        }
        // The whole form is replaced, not just the key, so the second post uses the page that the
        // captcha belongs to. If that page has no key either, the portal's first answer is
        // returned.
        form = std::move(again->form);
        if (!form.site_key) {
            co_return std::unexpected(LoginFailure{login.error(), {}});
        }
    }
    auto solving = captcha::captcha_window(*state.sign_in_system.captcha, settings.env, *form.site_key);
    auto token = co_await std::move(solving);
    if (!token) {
        co_return std::unexpected(LoginFailure{std::nullopt, std::move(token.error())});
    }
    // No token and an empty token both count as an unsolved captcha.
    if (!*token || (*token)->empty()) {
        co_return std::unexpected(LoginFailure{NetError::Captcha{}, {}});
    }
    // There is no loop: a second captcha demand comes back as an error like any other.
    auto reposting = portal::portal_login(*client, form, user, password, std::move(**token), services);
    auto second = co_await std::move(reposting);
    if (!second) {
        co_return std::unexpected(LoginFailure{second.error(), {}});
    }
    co_return std::move(*second);
}

} // namespace

std::vector<dto::WorldRow> world_rows(const std::vector<portal::PortalWorld>& worlds) {
    std::vector<dto::WorldRow> rows;
    rows.reserve(worlds.size());
    for (const auto& world : worlds) {
        rows.push_back({world.host, world.name, world.region, world.group, world.active, world.visited});
    }
    return rows;
}

Task<std::expected<std::vector<dto::WorldRow>, CommandError>>
sign_in_portal(AppState& state, std::string user, std::optional<std::string> password) {
    const dto::Settings settings = settings_snapshot(state);
    // Lower-cased for the lookup only, so spellings that differ in case share one session; the
    // login and the vault get the name as given.
    const SessionKey key{settings.env, tovrin_core::text::to_lower(user)};
    auto locking = state.sessions_mutex.lock();
    auto sessions_lock = co_await std::move(locking);

    // A typed password skips the live session, so it is really tried at the portal, and a success
    // replaces the stored session.
    if (!password) {
        if (auto live = state.sessions.find(key); live != state.sessions.end()) {
            auto fetching = portal::fetch_welcome_page(live->second, state.services);
            auto fetched = co_await std::move(fetching);
            if (fetched) {
                co_return world_rows(live->second.worlds);
            }
            tlog::info(kLogTarget, "session lapsed, logging in again",
                       tlog::field("error", fetched.error().display()));
            // Any failed fetch counts as a lapsed session, a network error included.
            state.sessions.erase(key);
        }
    }

    auto& credentials = *state.sign_in_system.credentials;
    std::optional<std::string> secret = std::move(password);
    // Remembered before the vault fills `secret`: otherwise a refused typed password could not be
    // told from a saved one, and would delete the saved one below.
    const bool saved = !secret;
    if (saved) {
        secret = vault::read_saved_password(credentials, settings.env, user);
        if (!secret) {
            co_return std::unexpected(CommandError::needs_password(user));
        }
    }

    auto logging_in = log_in(state, settings, user, *secret);
    auto session = co_await std::move(logging_in);
    if (!session) {
        if (!session.error().net) {
            co_return std::unexpected(CommandError::local(std::move(session.error().window_error)));
        }
        const NetError& error = *session.error().net;
        if (saved && error.is<NetError::Refused>()) {
            tlog::info(kLogTarget, "saved password refused; forgetting it so it is not retried");
            vault::delete_saved_password(credentials, settings.env, user);
        }
        co_return std::unexpected(dto::command_error_from(error));
    }

    // The rows and the id are taken out first, because the session is moved into the map.
    auto rows = world_rows(session->worlds);
    const auto account_id = session->account_id;
    state.sessions.insert_or_assign(key, std::move(*session));
    // Released before the settings lock is taken, so other sign-ins do not wait for the settings
    // to be written.
    sessions_lock.unlock();

    std::lock_guard settings_lock(state.settings_mutex);
    record_account(state.settings.profiles[settings.env], user, account_id);
    persist_settings(state, state.settings);
    co_return rows;
}

} // namespace tovrin_launcher::state
