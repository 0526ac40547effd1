/*
 * Each function forwards to the constexpr table in the header, so the wire names, doc texts and
 * parsing of a scope share one source and a changed entry needs no edit here.
 */
#include "core/scope/scope.hpp"

namespace tovrin_core::scope {

std::string_view name(Scope scope) {
    return kScopeTable.wire(scope);
}

std::span<const std::string_view> wire_names() {
    return kScopeTable.wire_names();
}

std::expected<Scope, std::string> scope_from_name(std::string_view text) {
    return kScopeTable.from_wire(text);
}

std::string_view variant_doc(Scope scope) {
    return kScopeTable.entry(scope).doc;
}

std::string_view variant_name(Scope scope) {
    return kScopeTable.entry(scope).name;
}

std::expected<Scope, std::string> scope_from_json(const nlohmann::json& json) {
    return kScopeTable.from_json(json);
}

// Same table and result; only the JSON type differs.
std::expected<Scope, std::string> scope_from_json(const nlohmann::ordered_json& json) {
    return kScopeTable.from_json(json);
}

} // namespace tovrin_core::scope
