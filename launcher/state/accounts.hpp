// The account list the page shows: every name the profiles list, per environment in environment order
// and within a profile in stored order, each with its portal account id, whether its password is saved and
// whether a portal session is open for it. A session and a profile's account ids are keyed by the name
// lower-cased (full Unicode lower-casing).
#pragma once

#include "launcher/state/app_state.hpp"

#include <map>
#include <string_view>
#include <vector>

namespace tovrin_launcher::state {

// One entry: the session's account id when it knows one, else the profile's; online when a session exists;
// remembered when the store holds a readable password for it.
[[nodiscard]] dto::Account
account_for_user(Environment env, std::string_view user, const dto::Profile& profile,
                 const std::map<SessionKey, tovrin_net::portal::PortalSession>& sessions,
                 tovrin_platform::Credentials& credentials);

// The list from a settings snapshot taken first, built while the sessions lock is held.
[[nodiscard]] tovrin_core::runtime::Task<std::vector<dto::Account>>
list_accounts(std::shared_ptr<AppState> state);

} // namespace tovrin_launcher::state
