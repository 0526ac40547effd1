/*
 * Splits a command-line text into arguments and starts the game client with them. The splitter is
 * a single pass that carries two states, being inside an argument and being inside quotes; the
 * start function hands its result to the process layer and turns a failed spawn into a
 * network-module error.
 */
#include "net/launch/client_start.hpp"

#include "core/log/log.hpp"
#include "net/launch/crash_reports.hpp"

#include <algorithm>

namespace tovrin_net::launch {

namespace tlog = tovrin_core::log;

std::vector<std::string> command_line_args(std::string_view line) {
    std::vector<std::string> args;
    std::string arg;
    bool in_arg = false;
    bool quoted = false;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_arg) {
                args.push_back(std::move(arg));
                arg.clear();
                in_arg = false;
            }
            ++i;
            continue;
        }
        // Set before quotes are handled, so an empty pair of quotes still yields an empty
        // argument.
        in_arg = true;
        if (c == '\\') {
            // The whole run of backslashes is measured first, because its meaning depends on what
            // follows. Three before a quote give one backslash and a literal quote; two give one
            // backslash and leave the quote for the next pass, where it switches grouping.
            const std::size_t run = std::min(line.find_first_not_of('\\', i), line.size()) - i;
            i += run;
            if (i < line.size() && line[i] == '"') {
                arg.append(run / 2, '\\');
                if (run % 2 == 1) {
                    arg.push_back('"');
                    ++i;
                }
            } else {
                arg.append(run, '\\');
            }
            continue;
        }
        if (c == '"') {
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                arg.push_back('"');
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        arg.push_back(c);
        ++i;
    }
    // Keeps the last argument, also when its quote was never closed.
    if (in_arg) {
        args.push_back(std::move(arg));
    }
    return args;
}

std::expected<std::shared_ptr<tovrin_platform::Process>, NetError>
start_game_client(const std::filesystem::path& dir, std::string_view command_line,
                  const std::filesystem::path& location, tovrin_platform::Processes& processes) {
    const auto program = dir / kClientProgram;
    auto started = processes.spawn({.program = program,
                                    .args = command_line_args(command_line),
                                    .working_dir = dir,
                                    .set_env = {{"TEMP", location.native()}, {"TMP", location.native()}}});
    if (!started) {
        return std::unexpected(NetError::Io{program, std::move(started.error())});
    }
    tlog::info(kLogTarget, "game client started", tlog::field("pid", (*started)->pid()));
    return std::move(*started);
}

} // namespace tovrin_net::launch
