// The settings file's TOML side for loading: parsing (text that would upset the parser is refused first),
// the move of old top-level account keys into the production profile, and reading a table into a
// `Settings` with the records' one reader.
#pragma once

#include "launcher/dto/read.hpp"
#include "launcher/dto/records.hpp"

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>

namespace tovrin_launcher::settings {

using dto::Settings;

// The parsed text, or nothing; `error` (when given) receives the parser's message.
[[nodiscard]] std::optional<toml::table> parse_toml(std::string_view text, std::string* error = nullptr);

// Reads every key `Settings` knows, in the table's key order; other keys are skipped.
[[nodiscard]] dto::read::Read<Settings> read_settings_table(const toml::table& table);

// Moves account keys kept at the top level by older versions into the production profile, unless the
// file already has one.
void migrate_legacy_keys(toml::table& file);

} // namespace tovrin_launcher::settings
