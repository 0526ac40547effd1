/*
 * Keeps the list of started game clients in step with their processes and tells whether a folder
 * is in use by one. A watcher task per client polls the process and drops the entry once it ended;
 * a stop takes the entry out first and ends the process afterwards. Both may work on one client at
 * the same time, so they share its handle under the handle's own mutex.
 */
#include "launcher/state/clients.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "net/launch/client_start.hpp"
#include "net/store/folders.hpp"

#include <algorithm>

namespace tovrin_launcher::state {

namespace tlog = tovrin_core::log;
namespace rt = tovrin_core::runtime;
using tovrin_platform::ProcessStatus;

namespace {

// One question without waiting, under the handle's mutex.
bool has_ended(ClientProcess& handle) {
    std::lock_guard lock(handle.mutex);
    return handle.process->poll() == ProcessStatus::Ended;
}

rt::Task<void> watch_client(std::shared_ptr<AppState> state, std::shared_ptr<ClientProcess> process,
                            std::uint32_t pid) {
    // The sleep comes before the question, so an end is noticed up to about one period late.
    do {
        co_await state->services.clock->sleep(kWatchPeriod);
    } while (!has_ended(*process));
    {
        std::lock_guard lock(state->clients_mutex);
        // After a stop the entry is already gone; nothing is erased then, but the event still goes
        // out.
        std::erase_if(state->clients, [pid](const RunningClient& c) { return c.pid == pid; });
    }
    emit_clients(state);
}

} // namespace

dto::Clients client_list(AppState& state) {
    dto::Clients list;
    std::lock_guard lock(state.clients_mutex);
    for (const auto& c : state.clients) {
        list.clients.push_back({c.pid, c.user, c.world, c.world_name, c.env, c.started});
    }
    return list;
}

void emit_clients(const std::shared_ptr<AppState>& state) {
    // The list is a copy, so the clients mutex is free again while the event is delivered.
    emit_to_page(*state, client_list(*state));
}

void start_watcher(const std::shared_ptr<AppState>& state, std::shared_ptr<ClientProcess> process,
                   std::uint32_t pid) {
    // watch_client receives its own copies of the pointers, so the state and the handle live as
    // long as the task does.
    auto watcher = [state, process = std::move(process), pid]() { return watch_client(state, process, pid); };
    (void)rt::spawn(state->executor, std::move(watcher));
}

rt::Task<std::expected<StoppedClient, dto::CommandError>> stop_client_process(std::shared_ptr<AppState> state,
                                                                              std::uint32_t pid) {
    std::optional<RunningClient> entry;
    {
        std::lock_guard lock(state->clients_mutex);
        const auto found = std::ranges::find(state->clients, pid, &RunningClient::pid);
        if (found != state->clients.end()) {
            // Taking the entry out under the lock decides between two stops of one pid: the second
            // finds nothing and gets the error.
            entry = std::move(*found);
            state->clients.erase(found);
        }
    }
    if (!entry) {
        co_return std::unexpected(dto::CommandError::local("that game is no longer running"));
    }
    emit_clients(state);

    {
        // This scope must end before the polling, because has_ended locks the same non-recursive
        // mutex.
        std::lock_guard lock(entry->process->mutex);
        if (auto ended = entry->process->process->terminate(); !ended) {
            tlog::debug(kLogTarget, "client already gone", tlog::field("error", ended.error().display()));
        }
    }
    // A process that has already ended costs no sleep; otherwise there are at most 60 sleeps of 50
    // ms, 3 s in all.
    for (int poll = 0; poll < kStopPolls && !has_ended(*entry->process); ++poll) {
        co_await state->services.clock->sleep(kStopPollPeriod);
    }
    tlog::info(kLogTarget, "game client stopped", tlog::field("pid", pid));
    co_return StoppedClient{entry->user, entry->world, entry->world_name};
}

std::string comparable_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    return tovrin_core::text::to_lower(tovrin_core::text::lossy_path(ec ? path : resolved));
}

std::vector<std::uint32_t> find_client_pids(tovrin_platform::Processes& processes,
                                            const std::filesystem::path& dir) {
    const std::string wanted = comparable_path(dir);
    std::vector<std::uint32_t> pids;
    for (const auto& found : processes.find_by_name(tovrin_net::launch::kClientProgram)) {
        if (comparable_path(found.image.parent_path()) == wanted) {
            pids.push_back(found.pid);
        }
    }
    return pids;
}

bool client_runs_from(AppState& state, const std::filesystem::path& location) {
    {
        // The list is compared by the paths as they stand, the scan below by resolved and
        // lower-cased ones. The mutex is released before the scan.
        std::lock_guard lock(state.clients_mutex);
        if (std::ranges::any_of(state.clients, [&](const RunningClient& c) { return c.root == location; })) {
            return true;
        }
    }
    return !find_client_pids(*state.services.processes, tovrin_net::store::dlcache_dir(location)).empty();
}

bool cache_in_use(AppState& state) {
    return client_runs_from(state, environment_folder(settings_snapshot(state)));
}

} // namespace tovrin_launcher::state
