#pragma once

#include "launcher/commands/dispatch.hpp"

namespace tovrin_launcher::commands {

// "ping": each host's round trip, measured exactly at its recorded game server or estimated at its portal
// host; the profile's game servers come from one settings snapshot. Never fails.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> ping(std::shared_ptr<AppState> state, Json args);

void register_ping_commands(Dispatcher& dispatcher);

} // namespace tovrin_launcher::commands
