/*
 * Words the messages for two kinds of failed read: a name that is not in a list, and a value of
 * the wrong JSON kind. Both json_kind overloads go through one template, since nlohmann's json and
 * ordered_json are distinct types, and the text they return is what invalid_type puts before its
 * "expected" part.
 */
#include "core/wire/reader_error.hpp"

#include "core/text/text.hpp"

namespace tovrin_core::wire {

namespace {

template <class Json> std::string kind_of(const Json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return value.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
        return "integer `" + std::to_string(value.template get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.template get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
        // dump() writes digits that read back to the same number, so 1.5 gives `1.5`, where
        // std::to_string would give 1.500000.
        return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
        return "string " + text::quoted_form(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    case nlohmann::json::value_t::binary:
        return "byte array";
    case nlohmann::json::value_t::discarded:
        break;
    }
    return "unit value";
}

} // namespace

std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
    std::string out = "unknown variant `";
    out.append(value);
    out.append("`, ");
    if (expected.empty()) {
        out.append("there are no variants");
        return out;
    }
    out.append("expected ");
    if (expected.size() == 2) {
        out.append("`").append(expected[0]).append("` or `").append(expected[1]).append("`");
        return out;
    }
    if (expected.size() > 2) {
        out.append("one of ");
    }
    // A single name gets here without "one of": {a} gives "expected `a`", while three names give
    // "expected one of `a`, `b`, `c`".
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i != 0) {
            out.append(", ");
        }
        out.append("`").append(expected[i]).append("`");
    }
    return out;
}

std::string json_kind(const nlohmann::json& value) {
    return kind_of(value);
}
std::string json_kind(const nlohmann::ordered_json& value) {
    return kind_of(value);
}

std::string invalid_type(std::string_view kind, std::string_view expected) {
    std::string out = "invalid type: ";
    out.append(kind).append(", expected ").append(expected);
    return out;
}

} // namespace tovrin_core::wire
