/*
 * Builds the launcher's command table: it creates a dispatcher on the shared state, then lets each
 * command group add its handlers. Registration checks each name against the bindings' description,
 * so an undescribed name, or one put on the wrong thread, throws here before a dispatcher is
 * returned.
 */
#include "launcher/commands/accounts.hpp"
#include "launcher/commands/clients.hpp"
#include "launcher/commands/dispatch.hpp"
#include "launcher/commands/game_clients.hpp"
#include "launcher/commands/game_settings.hpp"
#include "launcher/commands/ping.hpp"
#include "launcher/commands/portal_accounts.hpp"
#include "launcher/commands/settings.hpp"
#include "launcher/commands/update.hpp"

namespace tovrin_launcher::commands {

std::unique_ptr<Dispatcher> make_dispatcher(std::shared_ptr<AppState> state) {
    auto dispatcher = std::make_unique<Dispatcher>(std::move(state));
    register_client_commands(*dispatcher);
    register_game_settings_commands(*dispatcher);
    register_settings_commands(*dispatcher);
    register_update_commands(*dispatcher);
    register_ping_commands(*dispatcher);
    register_account_commands(*dispatcher);
    register_game_client_commands(*dispatcher);
    register_portal_account_commands(*dispatcher);
    return dispatcher;
}

} // namespace tovrin_launcher::commands
