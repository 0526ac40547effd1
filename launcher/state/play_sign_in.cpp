#include "launcher/state/play_sign_in.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "net/portal/login.hpp"

namespace tovrin_launcher::state {

namespace tlog = tovrin_core::log;

// Until saved passwords can be read, an account signs in here only through its live session.
tovrin_core::runtime::Task<std::expected<void, dto::CommandError>>
sign_in_for_play(std::shared_ptr<AppState> state, std::string user) {
    const auto env = settings_snapshot(*state).env;
    const SessionKey key{env, tovrin_core::text::to_lower(user)};
    auto guard = co_await state->sessions_mutex.lock();
    if (const auto found = state->sessions.find(key); found != state->sessions.end()) {
        auto alive = co_await tovrin_net::portal::fetch_welcome_page(found->second, state->services);
        if (alive) {
            co_return std::expected<void, dto::CommandError>{};
        }
        tlog::info(kLogTarget, "session lapsed, logging in again",
                   tlog::field("error", alive.error().display()));
        state->sessions.erase(found);
    }
    co_return std::unexpected(dto::CommandError::needs_password(std::move(user)));
}

} // namespace tovrin_launcher::state
