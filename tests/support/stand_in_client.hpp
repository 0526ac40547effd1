// The stand-in game client (tests/fixtures/stand_in_client.sh): a script installed under the game client's
// name that records how it was started in its location folder ("$TEMP/stand-in.txt") and then runs until
// it is stopped.
//
//   install_stand_in_client(dlcache_dir(location));
//   ... start it ...
//   auto start = wait_for_stand_in(location, pid);   // its arguments, working folder, TEMP and TMP
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_test {

// Writes the stand-in as `dlcache`/"dro_client64.exe", runnable; its path.
std::filesystem::path install_stand_in_client(const std::filesystem::path& dlcache);

struct StandInStart {
    std::string program; // the path it was started as
    std::uint32_t pid = 0;
    std::string cwd;
    std::string temp;    // "TEMP"
    std::string tmp;     // "TMP"
    std::string streams; // the targets of its standard input, output and error, each followed by a space
    std::vector<std::string> args;
};

// What the stand-in started with "TEMP" = `location` recorded, once its record names the process `pid`
// (any process when none is given); nothing when no such record appears within a wide limit.
[[nodiscard]] std::optional<StandInStart> wait_for_stand_in(const std::filesystem::path& location,
                                                            std::optional<std::uint32_t> pid = std::nullopt);

} // namespace tovrin_test
