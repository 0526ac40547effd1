/*
 * Measures the hosts the page names and answers with one row per result: host, time and whether it
 * is exact. The current environment's game servers go along with the hosts; when that environment
 * has no profile, the map stays empty and the measuring still runs.
 */
#include "launcher/commands/ping.hpp"

#include "launcher/dto/json.hpp"
#include "net/ping/ping.hpp"

namespace tovrin_launcher::commands {

namespace rt = tovrin_core::runtime;

rt::Task<Outcome> ping(std::shared_ptr<AppState> state, Json args) {
    auto hosts = args.at("hosts").get<std::vector<std::string>>();
    const auto settings = state::settings_snapshot(*state);
    std::map<std::string, std::string> game_servers;
    if (const auto profile = settings.profiles.find(settings.env); profile != settings.profiles.end()) {
        game_servers = profile->second.game_servers;
    }
    auto measuring =
        tovrin_net::ping::ping_servers(std::move(hosts), std::move(game_servers), state->services);
    std::vector<dto::Ping> pings;
    for (auto& result : co_await std::move(measuring)) {
        pings.push_back({std::move(result.host), result.ms, result.exact});
    }
    co_return dto::write_value(pings);
}

void register_ping_commands(Dispatcher& dispatcher) {
    dispatcher.on_task("ping", ping);
}

} // namespace tovrin_launcher::commands
