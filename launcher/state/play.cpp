/*
 * Takes one play request from the readiness check to a running, watched client. launch_game copies
 * the prepared client and the settings, has the portal open a game session, and then takes the
 * play lock, under which start_client chooses a folder, starts the process and records it. The
 * lock has to cover both the choice and the record, because a folder counts as free until its
 * client is in the list or shows up in the process scan.
 */
#include "launcher/state/play.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "launcher/state/clients.hpp"
#include "launcher/state/play_sign_in.hpp"
#include "launcher/state/preparation.hpp"
#include "net/launch/client_start.hpp"
#include "net/launch/crash_reports.hpp"
#include "net/mirror/mirror.hpp"
#include "net/portal/game_session.hpp"
#include "net/sandbox/sandbox.hpp"
#include "net/store/folders.hpp"
#include "net/store/store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tovrin_launcher::state {

namespace tlog = tovrin_core::log;
namespace rt = tovrin_core::runtime;
namespace portal = tovrin_net::portal;
using dto::CommandError;
using tovrin_net::NetError;

namespace {

using Answer = std::expected<void, CommandError>;

// A failed metadata query counts as "no file".
bool is_file(tovrin_core::fs::FileSystem& fs, const std::filesystem::path& path) {
    const auto meta = fs.metadata(path);
    return meta && meta->is_file();
}

// The game client and the table of contents the preparation left must still be there.
bool game_files_present(const PreparedClient& prepared, tovrin_core::fs::FileSystem& fs) {
    // Only the presence of these two files is tested, not their content. The table's file name is
    // built from the root key, so the table must be the one of the prepared version.
    const auto cache = prepared.folder / tovrin_net::store::kCacheFolderName;
    return is_file(fs,
                   tovrin_net::store::dlcache_dir(prepared.folder) / tovrin_net::launch::kClientProgram) &&
           is_file(fs, cache / tovrin_net::store::flat_cache_name("__toc", prepared.root_key));
}

// The readiness checks; the prepared client when play may go on.
std::expected<PreparedClient, CommandError> ready_client(const std::shared_ptr<AppState>& state) {
    std::optional<PreparedClient> prepared;
    {
        std::lock_guard lock(state->preparation_mutex);
        // Copied out so that the mutex is not held over the file checks and the calls below.
        prepared = state->preparation.prepared;
    }
    // A prepared client alone is not enough: the current stage must allow playing as well.
    if (!prepared || !dto::stage_can_play(prep_snapshot(*state).stage)) {
        return std::unexpected(CommandError::not_ready(std::string(kStillPreparing)));
    }
    if (!game_files_present(*prepared, *state->services.fs)) {
        tlog::warn(kLogTarget, "game files went missing since the last check; preparing again");
        // The request ends with the error and does not wait for the preparation started here.
        restart_preparation(state);
        return std::unexpected(CommandError::not_ready(std::string(kFilesMissing)));
    }
    return std::move(*prepared);
}

// A new game session from the play page, with one more sign-in when the session lapsed on the way.
rt::Task<std::expected<portal::GameSession, CommandError>>
mint_game_session(std::shared_ptr<AppState> state, std::string user, std::string world, SessionKey key) {
    // Runs at most twice: only an expired session in round 1 leads to another round. If round 2
    // finds the session expired too, that error is returned.
    for (int attempt = 1;; ++attempt) {
        auto signed_in = co_await sign_in_for_play(state, user);
        if (!signed_in) {
            co_return std::unexpected(std::move(signed_in.error()));
        }
        // The guard ends with each round, so sign_in_for_play is called without this function
        // holding the sessions lock.
        auto sessions = co_await state->sessions_mutex.lock();
        // The session is looked up again because the lock was free after the sign-in; a keep-alive
        // pass may have dropped the session in between.
        const auto found = state->sessions.find(key);
        if (found == state->sessions.end()) {
            co_return std::unexpected(CommandError::needs_password(user));
        }
        // The lock stays held over the request, so no other holder of it can erase the session
        // that is in use here.
        auto minted = co_await portal::open_game_session(found->second, world, state->services);
        if (minted) {
            co_return std::move(*minted);
        }
        if (attempt == 1 && minted.error().is<NetError::SessionExpired>()) {
            tlog::info(kLogTarget, "session lapsed before launch, logging in again");
            // Without this the next sign-in would still find the lapsed session in the map.
            state->sessions.erase(found);
            continue;
        }
        co_return std::unexpected(dto::command_error_from(minted.error()));
    }
}

// The first location no game client runs from; a sandbox is brought up to date from the main location.
// The caller holds the play lock.
rt::Task<std::expected<std::filesystem::path, CommandError>> choose_location(std::shared_ptr<AppState> state,
                                                                             std::filesystem::path folder) {
    // The main folder comes first, as it needs no copying.
    if (!client_runs_from(*state, folder)) {
        co_return folder;
    }
    // With clients in the main folder and in slot 1, slot 2 is synchronised and returned. The
    // caller's play lock keeps another play from choosing the same slot while its files are being
    // copied.
    for (std::uint8_t slot = 1; slot <= tovrin_net::sandbox::kSandboxCount; ++slot) {
        auto location = client_location(folder, slot);
        if (client_runs_from(*state, location)) {
            continue;
        }
        // Paths and file system are captured by value, so the blocking job does not refer to this
        // coroutine's variables.
        auto copy = [fs = state->services.fs, from = folder / tovrin_net::store::kCacheFolderName,
                     to = location / tovrin_net::store::kCacheFolderName] {
            return tovrin_net::sandbox::sync_sandbox(from, to, *fs);
        };
        auto synced = co_await tovrin_net::store::run_blocking(std::move(copy));
        // A failed synchronisation ends the play; the remaining slots are not tried.
        if (!synced) {
            co_return std::unexpected(dto::command_error_from(synced.error()));
        }
        tlog::info(kLogTarget, "extra client runs from its own cache", tlog::field("sandbox", slot));
        co_return location;
    }
    co_return std::unexpected(CommandError::local(std::string(kTooManyGames)));
}

std::uint32_t unix_seconds_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 gives 0, and a time too large for 32 bits gives 4294967295 instead
    // of wrapping round.
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The fastest mirror's host, when the game may stream from it: fast streaming is on and the play page's
// content is the one prepared (a newer one is not on the mirrors the preparation ranked).
std::optional<std::string> streaming_host(const PreparedClient& prepared, const portal::PlayPage& page,
                                          bool fast_streaming) {
    if (!fast_streaming || page.root_key != prepared.root_key) {
        return std::nullopt;
    }
    const auto fastest = tovrin_net::mirror::fastest_mirror(prepared.mirrors);
    // Without a host, game_command_line leaves the play page's own "rooturl" and "cdnurl"
    // untouched.
    if (!fastest || fastest->host().empty()) {
        return std::nullopt;
    }
    return fastest->host();
}

void remember_play(AppState& state, const std::string& user, const std::string& world,
                   const std::optional<std::string>& game_server) {
    std::lock_guard lock(state.settings_mutex);
    auto& profile = state.settings.profiles[state.settings.env];
    profile.last_account = user;
    profile.last_world = world;
    // Without a readable address, the one stored earlier for this world is kept.
    if (game_server) {
        profile.game_servers[world] = *game_server;
    }
    // Saved while the settings mutex is still held, as persist_settings requires.
    persist_settings(state, state.settings);
}

// What one start needs once the portal has answered. start_client takes it by value, so its
// references into the record stay valid across the waits.
struct Play {
    std::string user;
    std::string world;
    dto::Settings settings;
    PreparedClient prepared;
    portal::GameSession session;
};

// Everything from the choice of the location on; the caller holds the play lock.
rt::Task<Answer> start_client(std::shared_ptr<AppState> state, Play play) {
    auto location = co_await choose_location(state, play.prepared.folder);
    if (!location) {
        co_return std::unexpected(std::move(location.error()));
    }
    const auto& page = play.session.page;
    const auto ip = portal::game_arg_value(page.args, "ip");
    // An address that is absent or malformed does not stop the start; it is just not remembered.
    const auto game_server = ip ? game_server_address(*ip) : std::nullopt;
    GameLineOptions options{play.settings.window, false,
                            streaming_host(play.prepared, page, play.settings.fast_streaming)};
    {
        std::lock_guard lock(state->clients_mutex);
        // The folder test covers clients the launcher did not start: if one occupies the main
        // folder, the list may be empty, yet this client runs from a sandbox and needs "multiple".
        options.multiple = !state->clients.empty() || *location != play.prepared.folder;
    }
    const auto command_line = game_command_line(page.args, options);

    const auto dlcache = tovrin_net::store::dlcache_dir(*location);
    // Awaited so that the clearing is over before the new client runs in this folder. Its result
    // is ignored, so a failure there does not prevent the start.
    auto clear = [fs = state->services.fs, dlcache] {
        tovrin_net::launch::clear_crash_reports(dlcache, *fs);
    };
    (void)co_await rt::spawn_blocking(std::move(clear));
    auto started =
        tovrin_net::launch::start_game_client(dlcache, command_line, *location, *state->services.processes);
    if (!started) {
        co_return std::unexpected(dto::command_error_from(started.error()));
    }

    // One handle is shared by the list entry, the watcher and a later stop.
    auto handle = std::make_shared<ClientProcess>();
    handle->process = std::move(*started);
    const auto pid = handle->process->pid();
    {
        std::lock_guard lock(state->clients_mutex);
        // The entry must be in the list before the watcher starts; a watcher that finished first
        // would erase nothing and leave the entry behind.
        state->clients.push_back(RunningClient{play.user, play.world, play.session.world_name, pid,
                                               unix_seconds_now(), play.settings.env, *location, handle});
    }
    emit_clients(state);
    remember_play(*state, play.user, play.world, game_server);
    start_watcher(state, handle, pid);

    // The page names other content than the prepared one. The client has already started, so the
    // update is fetched while it runs.
    if (page.root_key != play.prepared.root_key) {
        send_notice(*state, false, std::string(kContentUpdate));
        restart_preparation(state);
    }
    if (play.settings.hide_on_launch && state->main_window) {
        // The client is already running, so a refusal is only logged and the play still succeeds.
        if (auto minimized = state->main_window->minimize(); !minimized) {
            tlog::debug(kLogTarget, "window not minimized", tlog::field("error", minimized.error()));
        }
    }
    co_return Answer{};
}

} // namespace

rt::Task<Answer> launch_game(std::shared_ptr<AppState> state, std::string user, std::string world) {
    auto prepared = ready_client(state);
    if (!prepared) {
        co_return std::unexpected(std::move(prepared.error()));
    }
    auto settings = settings_snapshot(*state);
    // Sessions are found by the lower-cased name, while the name as typed goes into the client
    // list and the profile: "PlayerOne" looks up "playerone".
    SessionKey key{settings.env, tovrin_core::text::to_lower(user)};
    auto session = co_await mint_game_session(state, user, world, std::move(key));
    if (!session) {
        co_return std::unexpected(std::move(session.error()));
    }
    Play play{std::move(user), std::move(world), std::move(settings), std::move(*prepared),
              std::move(*session)};
    // Taken only after the portal's answers, so a slow sign-in does not block other plays. The
    // guard lives until start_client has finished, so the next play already sees this client in
    // the list.
    auto play_lock = co_await state->play_lock.lock();
    co_return co_await start_client(state, std::move(play));
}

} // namespace tovrin_launcher::state
