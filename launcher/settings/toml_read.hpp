// The settings file's TOML side for loading: parsing (text that would upset the parser is refused first),
// the move of old top-level account keys into the production profile, and reading a table into a
// `Settings` with the records' one reader.
#pragma once

#include "launcher/dto/read.hpp"
#include "launcher/dto/records.hpp"

// toml++ 3.3.0 asserts things about its input that malformed text breaks (a table header or a value that
// starts with the wrong character); the checks that follow each assertion turn such text into a parse
// error. A debug build would abort on them instead, and a release build keeps no assertion: every build
// leaves them out, so that a bad settings file is a parse error in all of them.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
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
