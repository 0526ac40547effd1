// The account list commands: the accounts of every environment with their state, and forgetting one.
#pragma once

#include "launcher/commands/dispatch.hpp"

namespace tovrin_launcher::commands {

// "accounts": every account the profiles list, environment by environment. Never fails.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> accounts(std::shared_ptr<AppState> state, Json args);

// "remove_account": forgets the account ("env", "user") — its saved password, its session (without a
// logout at the portal), its names in the profile that match ignoring ASCII case, its account id and the
// profile's last account when that is the one — and answers the new list. Never fails: a failed save is only
// logged, and memory keeps the removal.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> remove_account(std::shared_ptr<AppState> state, Json args);

void register_account_commands(Dispatcher& dispatcher);

} // namespace tovrin_launcher::commands
