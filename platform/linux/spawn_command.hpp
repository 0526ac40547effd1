// What the Linux backend executes for a program. The game client is a Windows program: a file that starts
// with the bytes "MZ" (the header of every Windows program) runs through Wine, found on the PATH; a script
// (a file that starts with "#!") runs through the interpreter its first line names, as the system would run
// it, but without needing the permission to execute it: program files unpacked from the game's archives
// carry none; any other file is executed itself (a native program).
#pragma once

#include "platform/process.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tovrin_platform::linux {

inline constexpr const char* kWine = "wine";

struct SpawnCommand {
    std::string file;              // what to execute
    bool search_path = false;      // whether `file` is looked up on the PATH
    std::vector<std::string> argv; // the whole argument vector, the program's own name first
};

// The command for the options: "wine", the program and its arguments for a file that starts with "MZ"; the
// interpreter, its one optional argument, the program and its arguments for a script; else the program
// itself with its arguments. A file that cannot be read is executed itself, so that the
// start reports why it cannot run.
[[nodiscard]] SpawnCommand spawn_command(const SpawnOptions& options);

} // namespace tovrin_platform::linux
