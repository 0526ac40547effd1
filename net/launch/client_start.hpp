// Starting a game client: the program "dro_client64.exe" in the client's "dlcache" folder, started there
// with the command line the play flow built, its temporary folder ("TEMP" and "TMP") pointed at the client
// location so that every location keeps its own game settings, and its standard streams on the null device.
#pragma once

#include "net/net_error.hpp"
#include "platform/process.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::launch {

inline constexpr std::string_view kClientProgram = "dro_client64.exe";

// The arguments a Windows program reads from the command-line text after its own name (the C runtime's
// rules): arguments are separated by spaces and tabs; double quotes group, and "" inside quotes is one
// quote; backslashes are literal except before a quote, where 2n of them give n and the quote groups, and
// 2n+1 give n and a literal quote.
[[nodiscard]] std::vector<std::string> command_line_args(std::string_view command_line);

// Starts `dir`/"dro_client64.exe" with the command line, working folder `dir`, "TEMP" and "TMP" set to
// `location` (the folder that holds "DSOClient") and null standard streams; logs "game client started".
// A failure is NetError::Io with the program's path.
[[nodiscard]] std::expected<std::shared_ptr<tovrin_platform::Process>, NetError>
start_game_client(const std::filesystem::path& dir, std::string_view command_line,
                  const std::filesystem::path& location, tovrin_platform::Processes& processes);

} // namespace tovrin_net::launch
