// The play flow: starts a game client for an account and a world of the current environment. It checks that
// the game files are ready, has the portal issue a new game session on its play page (signing in again
// once when the session lapsed), picks a client location that no game client uses (the environment's
// folder, else one of 16 sandbox folders, under the play lock so that two plays never pick the same one),
// adjusts the game's command line, starts the client, records and watches it, and remembers the account
// and world in the environment's profile.
#pragma once

#include "launcher/dto/command_error.hpp"
#include "launcher/state/app_state.hpp"
#include "net/portal/play_page.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_launcher::state {

inline constexpr std::string_view kStillPreparing = "the game files are still being prepared";
inline constexpr std::string_view kFilesMissing =
    "Game files were missing. Restoring them; the game starts once they are in.";
inline constexpr std::string_view kTooManyGames = "too many games are running";
inline constexpr std::string_view kContentUpdate = "A content update is out; fetching it";

// Starts a game client for `user` (as the caller passed it) on the world host `world`. Nothing on
// success; `notReady` while the game files are not ready, the sign-in's own errors, `needsPassword` when no
// session can be had, `network` for the portal's failures, `local` when all 17 locations are in use or the
// client cannot start.
[[nodiscard]] tovrin_core::runtime::Task<std::expected<void, dto::CommandError>>
launch_game(std::shared_ptr<AppState> state, std::string user, std::string world);

// How the play page's command line is adjusted for one start.
struct GameLineOptions {
    dto::Window window;
    bool multiple = false;                     // another client runs, or this one runs from a sandbox
    std::optional<std::string> streaming_host; // the mirror the game streams from, when fast streaming
};

// The arguments with the window size ("w" and "h", or "fullscreen"), "multiple", the streaming root
// ("rooturl" and "cdnurl" = "httpnz://" + host + "/cdndata", for a plain host name) and without
// "receiverwindow" and "parentwindow", joined into one command line.
[[nodiscard]] std::string game_command_line(std::vector<tovrin_net::portal::GameArg> args,
                                            const GameLineOptions& options);

// A game server address ("-ip") in its standard text form: an IPv4 address, ":" and a port, or an IPv6
// address in brackets, ":" and a port; nothing for anything else.
[[nodiscard]] std::optional<std::string> game_server_address(std::string_view text);

// Where the client of slot n runs: the environment's folder for 0, its folder "sandbox"/n for 1 to 16.
[[nodiscard]] std::filesystem::path client_location(const std::filesystem::path& env_folder,
                                                    std::uint8_t slot);

} // namespace tovrin_launcher::state
