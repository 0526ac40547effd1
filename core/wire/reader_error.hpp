// The wording of the reader errors that every wire enumeration shares (Environment, Lang, Scope, ...): an
// unknown variant ("unknown variant `X`, expected one of `a`, `b`") and a value of the wrong JSON kind
// ("invalid type: integer `5`, expected a string").
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tovrin_core::wire {

// "unknown variant `value`, expected " and the list: "`a`" for one name, "`a` or `b`" for two,
// "one of `a`, `b`, `c`" for more; "unknown variant `value`, there are no variants" for none.
[[nodiscard]] std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected);

// The JSON kind of a value as the reader names it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string json_kind(const nlohmann::json& value);
[[nodiscard]] std::string json_kind(const nlohmann::ordered_json& value);

// "invalid type: <kind>, expected <expected>".
[[nodiscard]] std::string invalid_type(std::string_view kind, std::string_view expected = "a string");

template <class Json>
[[nodiscard]] std::string invalid_json_type(const Json& value, std::string_view expected = "a string") {
    return invalid_type(json_kind(value), expected);
}

} // namespace tovrin_core::wire
