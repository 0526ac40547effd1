// The game clients the launcher started: the list the page sees (event "clients"), one watcher per client
// that drops it once its process ended, stopping a client, and whether a client location is in use, also by
// a game client that the launcher did not start (found by scanning the system's processes).
#pragma once

#include "launcher/dto/command_error.hpp"
#include "launcher/state/app_state.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovrin_launcher::state {

inline constexpr std::chrono::seconds kWatchPeriod{1};
inline constexpr int kStopPolls = 60;
inline constexpr std::chrono::milliseconds kStopPollPeriod{50};

// The list as the page sees it, in start order.
[[nodiscard]] dto::Clients client_list(AppState& state);

// Emits "clients" with the list in start order.
void emit_clients(const std::shared_ptr<AppState>& state);

// Starts the client's watcher on the runtime: once a second it asks whether the process ended; then it
// removes every entry of that pid and emits "clients". Nothing aborts it.
void start_watcher(const std::shared_ptr<AppState>& state, std::shared_ptr<ClientProcess> process,
                   std::uint32_t pid);

struct StoppedClient {
    std::string user;
    std::string world;
    std::string world_name;

    friend bool operator==(const StoppedClient&, const StoppedClient&) = default;
};

// Removes the client from the list, emits "clients", ends its process and waits up to about 3 s for the
// end. A pid that is not in the list: "that game is no longer running".
[[nodiscard]] tovrin_core::runtime::Task<std::expected<StoppedClient, dto::CommandError>>
stop_client_process(std::shared_ptr<AppState> state, std::uint32_t pid);

// Whether a game client runs from the location (the folder that holds "DSOClient"): one of the list, or
// any process of the game client's program in the location's "dlcache" folder.
[[nodiscard]] bool client_runs_from(AppState& state, const std::filesystem::path& location);

// Whether a game client runs from the current environment's main location.
[[nodiscard]] bool cache_in_use(AppState& state);

// The processes of the game client's program whose program lies directly in `dir`, in process id order.
[[nodiscard]] std::vector<std::uint32_t> find_client_pids(tovrin_platform::Processes& processes,
                                                          const std::filesystem::path& dir);

// The text under which the process scan compares paths: the canonical path when it can be resolved, else
// the path as given; as UTF-8 with invalid sequences replaced, lower-cased.
[[nodiscard]] std::string comparable_path(const std::filesystem::path& path);

} // namespace tovrin_launcher::state
