// The setup step of a launcher run, without the window: logging for the whole run (the log file and the
// `TOVRIN_LOG` filter), the settings, the one `AppState` and the command dispatcher, and the first content
// preparation. The window's start-up and the headless back end both build their run with `start_backend`.
#pragma once

#include "core/runtime/runtime.hpp"
#include "launcher/commands/dispatch.hpp"
#include "launcher/dto/event_sink.hpp"
#include "net/services/services.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovrin_launcher::shell {

inline constexpr std::string_view kLogTarget = "tovrin_launcher";

// Installs the process-wide log: the filter from `TOVRIN_LOG` and one output, the file "tovrin.log" in
// `log_dir` (created, emptied). When the folder or the file cannot be made, every line is dropped and
// nothing says so. When a log is already installed it stays, and the debug event "logger
// already installed" goes to it.
void install_file_log(const std::filesystem::path& log_dir);

// The same filter and line format, written to an open descriptor (the headless back end's standard error).
void install_stream_log(int fd);

// The back end of one run. The events sink, the services and the executor's runtime outlive it.
struct Backend {
    std::shared_ptr<state::AppState> state;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::optional<tovrin_core::runtime::JoinHandle<void>> keep_alive;
};

// The async runtime's threads in a launcher run: commands' tasks, the preparation, the keep-alive and the
// client watchers. One thread: what blocks goes to the blocking worker threads, and the content sync, which
// hands work between the mirror's client and its workers for every file, costs about a fifth more CPU on
// two, since every hand-off then wakes the other thread.
inline constexpr std::size_t kRuntimeThreads = 1;

// Sets the state's OS seams (dialogs, windows, ending the launcher) on a new state, before any command or
// task can reach them.
using WireState = std::function<void(state::AppState&)>;

// Loads the settings from `data_dir` ("settings loaded"), creates the state, wires its seams, creates the
// dispatcher and starts the session keep-alive and the first content preparation.
[[nodiscard]] Backend start_backend(const std::filesystem::path& data_dir,
                                    const tovrin_net::services::Services& services, dto::EventSink& events,
                                    tovrin_core::runtime::Executor executor, const WireState& wire);

// Ends the back end's background work (the preparation and the keep-alive) and waits until it has ended;
// call it before the runtime stops.
void stop_backend(Backend& backend);

// Folders of the setup step; none where the system cannot give one.
struct Folders {
    std::optional<std::filesystem::path> log_dir;
    std::optional<std::filesystem::path> data_dir;
};

// The whole setup step, in its order: the log folder (an error before anything is logged when there is
// none), logging, the settings folder (an error, after logging was installed, when there is none), then
// `start_backend`. `events` already has its events registered.
[[nodiscard]] std::expected<Backend, std::string>
setup_app(const Folders& folders, const tovrin_net::services::Services& services, dto::EventSink& events,
          tovrin_core::runtime::Executor executor, const WireState& wire);

} // namespace tovrin_launcher::shell
