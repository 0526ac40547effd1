// Readers of what the front end sends ("save_settings", "set_graphics"). Each answers the record or the
// reader's message ("missing field `env`", "invalid type: string \"x\", expected u8", "unknown variant
// `Full`, expected one of ..."); the first error ends the reading. The value is the already parsed argument.
//
//   auto settings = dto::read_settings_arg(args.at("settings"));   // or the reader's message
#pragma once

#include "launcher/dto/json.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_launcher::dto {

[[nodiscard]] std::expected<Settings, std::string> read_settings_arg(const nlohmann::json& value);
[[nodiscard]] std::expected<Settings, std::string> read_settings_arg(const Json& value);
[[nodiscard]] std::expected<Window, std::string> read_window_arg(const nlohmann::json& value);
[[nodiscard]] std::expected<Window, std::string> read_window_arg(const Json& value);
[[nodiscard]] std::expected<Profiles, std::string> read_profiles_arg(const nlohmann::json& value);
[[nodiscard]] std::expected<Profiles, std::string> read_profiles_arg(const Json& value);
// A scope given as its name or as an object {name: null}.
[[nodiscard]] std::expected<Scope, std::string> read_scope_content(const nlohmann::json& value);
[[nodiscard]] std::expected<Scope, std::string> read_scope_content(const Json& value);
[[nodiscard]] std::expected<GameOption, std::string> read_game_option(const nlohmann::json& value);
[[nodiscard]] std::expected<GameOption, std::string> read_game_option(const Json& value);
// The "options" argument of "set_graphics": an array of options.
[[nodiscard]] std::expected<std::vector<GameOption>, std::string>
read_game_options(const nlohmann::json& value);
[[nodiscard]] std::expected<std::vector<GameOption>, std::string> read_game_options(const Json& value);

// Parses JSON text as the front end sends it, refusing an object that names one member twice ("duplicate
// field `name`"): a parsed value could no longer tell which of the two was meant. Syntax errors answer the
// parser's message.
[[nodiscard]] std::expected<Json, std::string> parse_json_unique(std::string_view text);

} // namespace tovrin_launcher::dto
