// The game environments: the live game and four test builds, in their fixed order (the order is the index
// stored in records and the iteration order of maps keyed by environment). Offers the wire names, the reader
// for them, the portal host of each environment (built in, replaceable through TOVRIN_DEV_NETWORK) and the
// doc texts of the bindings' type description.
#pragma once

#include "core/wire/enum_table.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovrin_core::env {

enum class Environment : std::uint8_t { Production, Stablebuild, Bigfeature, Dailybuild, Splitdings };

inline constexpr std::array<Environment, 5> all_environments{
    Environment::Production, Environment::Stablebuild, Environment::Bigfeature, Environment::Dailybuild,
    Environment::Splitdings};

[[nodiscard]] constexpr std::size_t index(Environment env) {
    return static_cast<std::size_t>(env);
}

// The table of the five environments. A variant's doc here leads up to its portal host, which
// `variant_doc` adds, because a development network may replace the host.
inline constexpr wire::EnumTable<Environment, 5> kEnvironmentTable{
    "Environment",
    "tovrin_core::env",
    " A Drakensang Online environment.",
    {{{Environment::Production, "production", "Production", " The live game, "},
      {Environment::Stablebuild, "stablebuild", "Stablebuild", " The stable test build, "},
      {Environment::Bigfeature, "bigfeature", "Bigfeature", " The feature test build, "},
      {Environment::Dailybuild, "dailybuild", "Dailybuild", " The daily build, "},
      {Environment::Splitdings, "splitdings", "Splitdings", " The split test build, "}}}};
static_assert(kEnvironmentTable.in_declaration_order());

[[nodiscard]] constexpr const auto& wire_table(Environment) {
    return kEnvironmentTable;
}

// The wire name: "production", "stablebuild", "bigfeature", "dailybuild", "splitdings".
[[nodiscard]] std::string_view name(Environment env);
[[nodiscard]] std::string environment_name_string(Environment env);

// The environment whose wire name equals the text exactly (case-sensitive, no trimming), or the reader's
// unknown-variant message listing the five wire names.
[[nodiscard]] std::expected<Environment, std::string> environment_from_name(std::string_view text);

// The environment's portal host, e.g. "www.drakensang.com" or "stablebuild.drakensang.com". Valid for the
// whole process.
[[nodiscard]] std::string_view portal_host(Environment env);

// Doc texts keep the blank that follows the comment marker.
// The variant's doc, e.g. " The live game, `www.drakensang.com`." (it names the portal host).
[[nodiscard]] std::string variant_doc(Environment env);
// The variant's name in the code: "Production", ...
[[nodiscard]] std::string_view variant_name(Environment env);

// JSON: the wire name as a string.
template <class Json> void to_json(Json& json, Environment env) {
    json = name(env);
}

// Reads a JSON string holding a wire name; another kind of value is the reader's type error.
[[nodiscard]] std::expected<Environment, std::string> environment_from_json(const nlohmann::json& json);
[[nodiscard]] std::expected<Environment, std::string>
environment_from_json(const nlohmann::ordered_json& json);

} // namespace tovrin_core::env
