// The session keep-alive (module tovrin_launcher::state): every 240 s, on the state's clock, one pass over
// the open portal sessions under the `sessions` lock. Each session's welcome page is fetched (which also
// refreshes its worlds and account id); a session whose page fails for any reason has ended at the portal:
// it is logged as "session ended" and dropped, and the next sign-in of that account logs in again.
#pragma once

#include "launcher/state/app_state.hpp"

#include <chrono>

namespace tovrin_launcher::state {

inline constexpr std::chrono::seconds kKeepAliveInterval{240};

// One pass: refreshes every session and drops those that ended.
tovrin_core::runtime::Task<void> keep_alive_pass(AppState& state);

// Sleeps, passes, sleeps... until the task is aborted; the first pass comes one interval after the start.
tovrin_core::runtime::Task<void> keep_sessions_alive(AppState& state);

} // namespace tovrin_launcher::state
