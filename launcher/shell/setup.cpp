/*
 * Builds one launcher run without its window and takes it down again. Control goes from setup_app
 * through the log to start_backend, whose Backend holds one AppState that the dispatcher and the
 * keep-alive task share. The log comes before the settings so that loading them can be logged.
 * Whoever receives the Backend hands it to stop_backend while the runtime still runs.
 */
#include "launcher/shell/setup.hpp"

#include "core/log/file_sink.hpp"
#include "core/log/filter.hpp"
#include "core/log/log.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/state/keep_alive.hpp"
#include "launcher/state/preparation.hpp"

#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace tovrin_launcher::shell {

namespace tlog = tovrin_core::log;

namespace {

// `fd` may be -1, from a log file that could not be opened or a failed dup; the sink is installed
// all the same.
void install(int fd) {
    auto sink = std::make_shared<tlog::FileSink>(tlog::Filter::from_env(std::getenv("TOVRIN_LOG")), fd);
    if (!tlog::install_sink(std::move(sink))) {
        tlog::debug(kLogTarget, "logger already installed");
    }
}

} // namespace

void install_file_log(const std::filesystem::path& log_dir) {
    // A log that cannot be made is no reason to stop: the launcher runs without one, silently.
    install(tlog::open_log_file(log_dir).value_or(-1));
}

void install_stream_log(int fd) {
    // The sink gets a duplicate, so the caller's descriptor stays the caller's to use or close.
    install(::dup(fd));
}

Backend start_backend(const std::filesystem::path& data_dir, const tovrin_net::services::Services& services,
                      dto::EventSink& events, tovrin_core::runtime::Executor executor,
                      const WireState& wire) {
    auto loaded = settings::load_settings(data_dir);
    // Logged before `loaded` is moved into the state below, since the profile count is read from
    // it.
    tlog::info(state::kLogTarget, "settings loaded", tlog::field("dir", data_dir.string()),
               tlog::field("profiles", loaded.settings.profiles.size()));
    Backend backend;
    backend.state =
        std::make_shared<state::AppState>(data_dir, std::move(loaded), services, events, executor);
    // Calling an empty std::function throws, so a run that passes no wiring skips this step.
    if (wire) {
        wire(*backend.state);
    }
    backend.dispatcher = commands::make_dispatcher(backend.state);
    backend.keep_alive =
        tovrin_core::runtime::spawn(executor, [state = backend.state]() -> tovrin_core::runtime::Task<void> {
            co_await state::keep_sessions_alive(*state);
        });
    state::restart_preparation(backend.state);
    return backend;
}

void stop_backend(Backend& backend) {
    // Each task is aborted and then awaited, so that nothing of it is left running (or in memory) when the
    // runtime stops.
    if (backend.keep_alive) {
        backend.keep_alive->abort();
        (void)tovrin_core::runtime::block_on(backend.state->executor, backend.keep_alive->join());
        // The join above runs on the state's executor, so `state` must still be set there;
        // clearing the handle makes a second call skip this block.
        backend.keep_alive.reset();
    }
    if (backend.state) {
        state::end_preparation(*backend.state);
    }
}

std::expected<Backend, std::string> setup_app(const Folders& folders,
                                              const tovrin_net::services::Services& services,
                                              dto::EventSink& events, tovrin_core::runtime::Executor executor,
                                              const WireState& wire) {
    if (!folders.log_dir) {
        return std::unexpected(std::string("no per-user log folder"));
    }
    install_file_log(*folders.log_dir);
    if (!folders.data_dir) {
        return std::unexpected(std::string("no per-user settings folder"));
    }
    return start_backend(*folders.data_dir, services, events, executor, wire);
}

} // namespace tovrin_launcher::shell
