// The portal account commands: signing an account of the current environment in (saving or forgetting the
// typed password on the way) and ending an account's portal session.
#pragma once

#include "launcher/commands/dispatch.hpp"

namespace tovrin_launcher::commands {

// "sign_in": the account's worlds from a live session or a new login with the user name trimmed of white
// space. After a login with a typed password, "remember" saves it ("password too long" over 2048 bytes, or
// the store's own failure, as `local` although the account stays signed in) or forgets a saved one.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> sign_in(std::shared_ptr<AppState> state, Json args);

// "sign_out": ends the session of ("env", "user") with the portal's logout page. Never fails.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> sign_out(std::shared_ptr<AppState> state, Json args);

void register_portal_account_commands(Dispatcher& dispatcher);

} // namespace tovrin_launcher::commands
