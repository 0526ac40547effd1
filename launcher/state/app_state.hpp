// The one central record of a launcher run: the settings, the content preparation's slot, the open portal
// sessions, the running game clients and the lock that lets one play request start a client at a time.
// Created once at start-up and shared by every command and background task through a shared handle.
//
// Lock rules:
// - `settings`, `preparation` and `clients` are plain mutexes, held only to copy or update what they guard,
//   never across a wait; the one longer step under one is the write of "settings.toml" under `settings`.
// - Plain mutexes are never nested: an operation releases one before it takes the next.
// - The preparation mutex is held while the running preparation is aborted and a new one spawned (spawning
//   does not wait).
// - `sessions` is an async mutex and may be held across waits. Where the settings are needed too, take the
//   settings snapshot before taking `sessions`, or release `sessions` before taking the settings mutex.
// - `play_lock` is held by one play request from the choice of its client folder to its end.
#pragma once

#include "core/runtime/runtime.hpp"
#include "launcher/captcha/window.hpp"
#include "launcher/dto/dto.hpp"
#include "launcher/dto/event_sink.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/state/main_window.hpp"
#include "launcher/vault/vault.hpp"
#include "net/net_error.hpp"
#include "net/portal/login.hpp"
#include "net/services/services.hpp"
#include "net/sync/records.hpp"
#include "platform/desktop.hpp"
#include "platform/file_dialog.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin_launcher::state {

using tovrin_core::env::Environment;
using tovrin_net::services::Services;

inline constexpr std::string_view kLogTarget = "tovrin_launcher::state";

// What a finished preparation leaves for the play flow.
struct PreparedClient {
    std::filesystem::path folder;                       // content root / environment
    std::vector<std::filesystem::path> sibling_folders; // other client folders that may share files
    tovrin_net::sync::MirrorList mirrors;               // ranked, fastest first; keep collecting statistics
    tovrin_net::Md5Digest root_key;                     // names this content version's table of contents
};

struct Preparation {
    std::optional<PreparedClient> prepared;
    std::optional<dto::Prep> latest; // the last "prep" emitted; none before the first
    std::optional<tovrin_core::runtime::JoinHandle<void>> task;
    // Counts the tasks started; a task emits only while it is the latest, so that nothing from a task that
    // was aborted reaches the page after the abort.
    std::uint64_t generation = 0;
};

// A started process's handle behind a small mutex, shared by the client's entry, its watcher and a stop.
struct ClientProcess {
    std::mutex mutex;
    std::shared_ptr<tovrin_platform::Process> process;
};

struct RunningClient {
    std::string user;
    std::string world; // world host
    std::string world_name;
    std::uint32_t pid = 0;
    std::uint32_t started = 0; // Unix seconds
    Environment env = Environment::Production;
    std::filesystem::path root; // the client location: the folder that holds "DSOClient"
    std::shared_ptr<ClientProcess> process;
};

// Sessions are keyed by environment and lower-cased user name.
using SessionKey = std::pair<Environment, std::string>;

class AppState {
  public:
    // `services` and `events` must outlive the state and every task it starts.
    AppState(std::filesystem::path data_dir, settings::Loaded loaded, const Services& services,
             dto::EventSink& events, tovrin_core::runtime::Executor executor);

    const std::filesystem::path data_dir;
    const Services& services;
    dto::EventSink& events;
    const tovrin_core::runtime::Executor executor;

    std::mutex settings_mutex;
    dto::Settings settings;
    settings::FileState settings_file; // what the next save must do about the file it replaces

    std::mutex preparation_mutex;
    Preparation preparation;

    tovrin_core::runtime::AsyncMutex sessions_mutex;
    std::map<SessionKey, tovrin_net::portal::PortalSession> sessions;

    std::mutex clients_mutex;
    std::vector<RunningClient> clients;

    tovrin_core::runtime::AsyncMutex play_lock;

    // The OS side of signing in, set by whoever builds the state: the credential store of saved passwords
    // and the window system of the captcha window. The defaults hold nothing and open no window.
    struct SignInSystem {
        tovrin_platform::Credentials* credentials = &vault::no_credential_store();
        captcha::WindowOpener* captcha = &captcha::no_window_system();
    } sign_in_system;
    // Links, folders, the game clients' windows and ending the launcher for an update's installer.
    tovrin_platform::Desktop desktop;
    // The launcher's window; none until the shell sets it, before any command runs.
    std::shared_ptr<MainWindow> main_window;
    // The open and save dialogs of the game settings commands. Whoever builds the state sets it before the
    // first command; until then every pick counts as cancelled. Must outlive the state.
    tovrin_platform::FileDialog* file_dialog = &tovrin_platform::no_file_dialog();
};

// A copy of the whole settings record.
[[nodiscard]] dto::Settings settings_snapshot(AppState& state);

// Writes `settings` to the settings file; the caller holds the settings mutex. A failure is logged as
// "settings not saved" and otherwise ignored: memory and file differ until the next successful save.
void persist_settings(AppState& state, const dto::Settings& settings);

// Marks the settings import as offered and saves the settings.
void mark_import_offered(AppState& state);

// The environment's folder below the content root: the location of its main game client.
[[nodiscard]] std::filesystem::path environment_folder(const dto::Settings& settings);

// The current environment's client folder: content root / environment / "DSOClient". Touches no file.
[[nodiscard]] std::filesystem::path client_folder(AppState& state);

// Logs at debug level "<event> not delivered".
void log_undelivered(std::string_view event, const std::string& error);

// Emits the payload's event to the page; an event that cannot be delivered is logged and dropped.
template <class Payload> void emit_to_page(AppState& state, const Payload& payload) {
    if (auto sent = dto::emit_event(state.events, payload); !sent) {
        log_undelivered(dto::event_name<Payload>(state.events).value_or("event"), sent.error());
    }
}

// Emits the event "notice".
void send_notice(AppState& state, bool error, std::string text);

} // namespace tovrin_launcher::state
