#include "launcher/commands/clients.hpp"
#include "launcher/commands/dispatch.hpp"
#include "launcher/commands/ping.hpp"

namespace tovrin_launcher::commands {

std::unique_ptr<Dispatcher> make_dispatcher(std::shared_ptr<AppState> state) {
    auto dispatcher = std::make_unique<Dispatcher>(std::move(state));
    register_client_commands(*dispatcher);
    register_ping_commands(*dispatcher);
    return dispatcher;
}

} // namespace tovrin_launcher::commands
