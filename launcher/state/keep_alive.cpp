/*
 * Fetches a page for each open portal session at intervals and drops the sessions whose fetch
 * fails. Each pass is awaited before the next sleep, so passes of the loop never overlap.
 */
#include "launcher/state/keep_alive.hpp"

#include "core/log/log.hpp"

#include <vector>

namespace tovrin_launcher::state {

namespace tlog = tovrin_core::log;
using tovrin_core::runtime::Task;

Task<void> keep_alive_pass(AppState& state) {
    auto locking = state.sessions_mutex.lock();
    auto guard = co_await std::move(locking);
    // Ended keys are collected and erased after the loop, since erasing the current element would
    // invalidate the iterator the loop still advances.
    std::vector<SessionKey> ended;
    for (auto& [key, session] : state.sessions) {
        auto fetching = tovrin_net::portal::fetch_welcome_page(session, state.services);
        if (auto fetched = co_await std::move(fetching); !fetched) {
            tlog::info(kLogTarget, "session ended", tlog::field("user", key.second),
                       tlog::field("error", fetched.error().display()));
            ended.push_back(key);
        }
    }
    for (const auto& key : ended) {
        state.sessions.erase(key);
    }
}

Task<void> keep_sessions_alive(AppState& state) {
    for (;;) {
        auto sleeping = state.services.clock->sleep(kKeepAliveInterval);
        co_await std::move(sleeping);
        auto pass = keep_alive_pass(state);
        co_await std::move(pass);
    }
}

} // namespace tovrin_launcher::state
