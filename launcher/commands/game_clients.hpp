// The commands that start game clients: a play, and a restart of a running client with a fresh game
// session on its world. Stopping a client and the client list are the running clients' commands
// (clients.hpp); bringing a client's window forward is a window command (settings.hpp).
#pragma once

#include "launcher/commands/dispatch.hpp"

#include <string_view>

namespace tovrin_launcher::commands {

inline constexpr std::string_view kOtherEnvironment = "switch back to that game's environment to restart it";

// "play": starts the game for "user" on the world host "world"; every failure of the play flow unchanged.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> play(std::shared_ptr<AppState> state, Json args);

// "restart_client": stops the client "pid" and plays again with its user and world. A client of another
// environment than the current one is left running and refused; when the new play fails, the old client
// stays stopped.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> restart_client(std::shared_ptr<AppState> state, Json args);

void register_game_client_commands(Dispatcher& dispatcher);

} // namespace tovrin_launcher::commands
