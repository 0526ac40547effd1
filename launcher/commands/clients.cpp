#include "launcher/commands/clients.hpp"

#include "launcher/state/clients.hpp"

namespace tovrin_launcher::commands {

namespace rt = tovrin_core::runtime;

Outcome clients(const std::shared_ptr<AppState>& state, const Json&) {
    Json out;
    to_json(out, state::client_list(*state));
    return out;
}

rt::Task<Outcome> stop_client(std::shared_ptr<AppState> state, Json args) {
    auto stopped = co_await state::stop_client_process(state, args.at("pid").get<std::uint32_t>());
    if (!stopped) {
        co_return std::unexpected(std::move(stopped.error()));
    }
    co_return Json(nullptr);
}

void register_client_commands(Dispatcher& dispatcher) {
    dispatcher.on_main("clients", clients);
    dispatcher.on_task("stop_client", stop_client);
}

} // namespace tovrin_launcher::commands
