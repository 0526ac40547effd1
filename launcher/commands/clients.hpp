// The commands on running game clients: the list and stopping one.
#pragma once

#include "launcher/commands/dispatch.hpp"

namespace tovrin_launcher::commands {

// "clients": the running game clients in start order.
[[nodiscard]] Outcome clients(const std::shared_ptr<AppState>& state, const Json& args);

// "stop_client": ends the client with the pid; "that game is no longer running" when there is none.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> stop_client(std::shared_ptr<AppState> state, Json args);

void register_client_commands(Dispatcher& dispatcher);

} // namespace tovrin_launcher::commands
