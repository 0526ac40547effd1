// The sign-in a play runs before each attempt at a game session: it leaves a live portal session for the
// account in `sessions` (reusing a live one, else signing in with the saved password), or answers why there
// is none. The play flow calls nothing else of the sign-in.
#pragma once

#include "launcher/dto/command_error.hpp"
#include "launcher/state/app_state.hpp"

#include <expected>
#include <memory>
#include <string>

namespace tovrin_launcher::state {

// `user` as the caller typed it. Takes `sessions` for itself and releases it before it answers.
[[nodiscard]] tovrin_core::runtime::Task<std::expected<void, dto::CommandError>>
sign_in_for_play(std::shared_ptr<AppState> state, std::string user);

} // namespace tovrin_launcher::state
