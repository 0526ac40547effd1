// Signing an account of the current environment in to the game's portal (module tovrin_launcher::state):
// reuse of a live session, or a login with the typed password or, failing that, the saved one; the captcha
// window when the portal asks for one (at most once per sign-in); a refused saved password is forgotten.
// A successful login stores its session under (environment, lower-cased user name) and records the account
// in the environment's profile. The whole sign-in runs under the `sessions` lock, the captcha wait included.
//
// The commands "sign_in" and "play" call it; the password saving of "sign_in" is theirs.
#pragma once

#include "launcher/dto/command_error.hpp"
#include "launcher/dto/dto.hpp"
#include "launcher/state/app_state.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_launcher::state {

// The worlds as the page sees them, in the same order.
[[nodiscard]] std::vector<dto::WorldRow>
world_rows(const std::vector<tovrin_net::portal::PortalWorld>& worlds);

// The account's world list from a live session or a new login. Failures: `needsPassword` (message: the user
// name as given) when there is no password, no saved one and no live session; `loginRefused` with the
// portal's message; `local` when the captcha window cannot open; `network` for everything else (an unsolved
// captcha included).
tovrin_core::runtime::Task<std::expected<std::vector<dto::WorldRow>, dto::CommandError>>
sign_in_portal(AppState& state, std::string user, std::optional<std::string> password);

} // namespace tovrin_launcher::state
