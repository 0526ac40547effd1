// The launcher's self-update commands: whether a newer launcher is out, and installing it. Every failure is
// a network error "update failed: " and the updater's text, but the one for a launcher that is current.
#pragma once

#include "launcher/commands/dispatch.hpp"

namespace tovrin_launcher::commands {

inline constexpr std::string_view kAlreadyUpToDate = "this launcher is already up to date";

// "check_update": the newer version as a string, or null.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> check_update(std::shared_ptr<AppState> state, Json args);

// "install_update": checks again, then downloads, verifies and starts the installer, and ends the launcher.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> install_update(std::shared_ptr<AppState> state, Json args);

void register_update_commands(Dispatcher& dispatcher);

} // namespace tovrin_launcher::commands
