// The portal's play page: reading the game's command line out of its scripts, splitting it into arguments
// and checking the ones the game needs, and the small list edits with which the play flow adjusts the
// arguments before it joins them back into one command line.
#pragma once

#include "net/net_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin_net::portal {

// One argument of the game's command line: "-sid 1234" is {"sid", "1234"}, "-multiple" is {"multiple"}.
struct GameArg {
    std::string name; // without the leading "-"; compared exactly
    std::optional<std::string> value;

    friend bool operator==(const GameArg&, const GameArg&) = default;
};

// What a play page yields: every argument in page order, and the two values the launcher itself uses.
struct PlayPage {
    std::vector<GameArg> args;
    Md5Digest root_key;        // "-rootkey"
    std::uint32_t instance_id; // "-instanceid"

    friend bool operator==(const PlayPage&, const PlayPage&) = default;
};

// Reads the command line from the page's first script literal that holds "-sid " (else from the first text
// node that holds it), splits it and checks sid, rootkey, rooturl, ip, accid and instanceid. Errors are page
// errors: "the play page holds no game command line", "stray value without an argument name",
// "the play page gave no -NAME", "the play page gave an invalid -NAME".
[[nodiscard]] std::expected<PlayPage, PageError> parse_play_page(std::string_view page);

// The first quoted string literal of a script text that contains "-sid ", decoded (\n \r \t \uXXXX \xXX and
// "\c" for any other c); nothing when there is none.
[[nodiscard]] std::optional<std::string> find_command_literal(std::string_view script);

// Splits a command line at ASCII white space into arguments: "-" and a letter start an argument, any other
// token is the value of the argument before it.
[[nodiscard]] std::expected<std::vector<GameArg>, ArgError> split_game_args(std::string_view command_line);

// The value of the first argument with the name; nothing when there is none or the first has no value.
[[nodiscard]] std::optional<std::string> game_arg_value(const std::vector<GameArg>& args,
                                                        std::string_view name);

// Gives the first argument with the name the value (later namesakes keep theirs); appends it when there is
// none.
void set_game_arg(std::vector<GameArg>& args, std::string_view name, std::optional<std::string> value);

// Removes every argument with the name; the others keep their order.
void remove_game_args(std::vector<GameArg>& args, std::string_view name);

// "-name value -flag ...": single spaces, no quoting of any kind; the empty text for no arguments.
[[nodiscard]] std::string join_game_args(const std::vector<GameArg>& args);

// Splits at the first "/" (host and path) or ":" (host and port); nothing without one.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>>
split_host_path(std::string_view text);
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>>
split_host_port(std::string_view text);

} // namespace tovrin_net::portal
