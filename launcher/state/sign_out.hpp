// Ending an account's portal session (module tovrin_launcher::state): the session leaves the map and the
// portal is told with its logout page, so that the game's site does not keep the login open. The profile
// and any saved password stay: forgetting an account is the account removal's work.
#pragma once

#include "launcher/state/app_state.hpp"

#include <memory>
#include <string>

namespace tovrin_launcher::state {

// Removes the session of (`env`, `user` lower-cased, not trimmed) and, when there was one, GETs its logout
// page while still holding `sessions`, so that no sign-in or play of any account overtakes the logout. A
// failed logout is only logged at debug level ("portal logout failed"); nothing here fails.
[[nodiscard]] tovrin_core::runtime::Task<void> sign_out_portal(std::shared_ptr<AppState> state,
                                                               Environment env, std::string user);

} // namespace tovrin_launcher::state
