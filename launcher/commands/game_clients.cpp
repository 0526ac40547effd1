/*
 * Starts game clients as tasks. Both commands end in the same launch step, which passes a failure
 * on as the command's error and turns a success into null. A restart first compares environments,
 * then stops the old client and launches with the user and world that the stop returned.
 */
#include "launcher/commands/game_clients.hpp"

#include "launcher/state/clients.hpp"
#include "launcher/state/play.hpp"

#include <optional>
#include <utility>

namespace tovrin_launcher::commands {

namespace rt = tovrin_core::runtime;

namespace {

rt::Task<Outcome> launch(std::shared_ptr<AppState> state, std::string user, std::string world) {
    auto launching = state::launch_game(std::move(state), std::move(user), std::move(world));
    auto launched = co_await std::move(launching);
    if (!launched) {
        co_return std::unexpected(std::move(launched.error()));
    }
    co_return Json(nullptr);
}

// The environment of the listed client with that pid; none when it is not listed.
std::optional<tovrin_core::env::Environment> client_environment(AppState& state, std::uint32_t pid) {
    // The lock covers the search alone; the environment is returned by value, so nothing refers
    // into the list afterwards.
    std::lock_guard lock(state.clients_mutex);
    for (const auto& client : state.clients) {
        if (client.pid == pid) {
            return client.env;
        }
    }
    return std::nullopt;
}

} // namespace

rt::Task<Outcome> play(std::shared_ptr<AppState> state, Json args) {
    auto launching =
        launch(std::move(state), args.at("user").get<std::string>(), args.at("world").get<std::string>());
    co_return co_await std::move(launching);
}

rt::Task<Outcome> restart_client(std::shared_ptr<AppState> state, Json args) {
    const auto pid = args.at("pid").get<std::uint32_t>();
    const auto current = state::settings_snapshot(*state).env;
    // The new session would come from the current environment's portal, and the client from its folder.
    if (const auto env = client_environment(*state, pid); env && *env != current) {
        // Nothing has been stopped at this point. A pid that is not listed has no environment to
        // compare, so it is not refused here but goes on to the stop, whose error is then
        // returned.
        co_return std::unexpected(dto::CommandError::local(std::string(kOtherEnvironment)));
    }
    // The state is not moved here, because the launch below still needs it.
    auto stopping = state::stop_client_process(state, pid);
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
        co_return std::unexpected(std::move(stopped.error()));
    }
    auto launching = launch(std::move(state), std::move(stopped->user), std::move(stopped->world));
    co_return co_await std::move(launching);
}

void register_game_client_commands(Dispatcher& dispatcher) {
    dispatcher.on_task("play", play);
    dispatcher.on_task("restart_client", restart_client);
}

} // namespace tovrin_launcher::commands
