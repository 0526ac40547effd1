// How much of an environment's content is kept on disk: only what the client needs to start, every bundle,
// or every bundle and every loose file. Declared here, beside the environments and languages, because the
// content sync needs it and must not depend on the launcher; on the wire and in the bindings it belongs to
// the launcher's front-end records. Offers the wire names, the reader for them and the doc texts of the
// bindings' type description.
#pragma once

#include "core/wire/enum_table.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tovrin_core::scope {

enum class Scope : std::uint8_t { Required, Full, Complete };

inline constexpr std::array<Scope, 3> all_scopes{Scope::Required, Scope::Full, Scope::Complete};

// The settings' default scope.
inline constexpr Scope kDefaultScope = Scope::Full;

[[nodiscard]] constexpr std::size_t index(Scope scope) {
    return static_cast<std::size_t>(scope);
}

// The wire name: "required", "full", "complete".
[[nodiscard]] std::string_view name(Scope scope);
// The three wire names in index order.
[[nodiscard]] std::span<const std::string_view> wire_names();

// The scope whose wire name equals the text exactly (case-sensitive), or the reader's unknown-variant
// message listing the three wire names.
[[nodiscard]] std::expected<Scope, std::string> scope_from_name(std::string_view text);

// The three scopes, with the bindings' type description; it names the launcher's module, where the front
// end meets the type.
inline constexpr wire::EnumTable<Scope, 3> kScopeTable{
    "Scope",
    "tovrin_launcher::dto",
    " How much content to keep local.",
    {{{Scope::Required, "required", "Required", " What the client needs to start."},
      {Scope::Full, "full", "Full", " Every bundle."},
      {Scope::Complete, "complete", "Complete", " Every bundle and every loose file."}}}};
static_assert(kScopeTable.in_declaration_order());

[[nodiscard]] constexpr const auto& wire_table(Scope) {
    return kScopeTable;
}

// Doc texts keep the blank that follows the comment marker.
// " What the client needs to start.", " Every bundle.", " Every bundle and every loose file."
[[nodiscard]] std::string_view variant_doc(Scope scope);
// "Required", "Full", "Complete"
[[nodiscard]] std::string_view variant_name(Scope scope);

// JSON: the wire name as a string.
template <class Json> void to_json(Json& json, Scope scope) {
    json = name(scope);
}

// Reads a JSON string holding a wire name; another kind of value is the reader's type error.
[[nodiscard]] std::expected<Scope, std::string> scope_from_json(const nlohmann::json& json);
[[nodiscard]] std::expected<Scope, std::string> scope_from_json(const nlohmann::ordered_json& json);

} // namespace tovrin_core::scope
