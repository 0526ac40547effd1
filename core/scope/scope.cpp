#include "core/scope/scope.hpp"

#include "core/wire/reader_error.hpp"

namespace tovrin_core::scope {

namespace {

constexpr std::array<std::string_view, all_scopes.size()> kWireNames{"required", "full", "complete"};
constexpr std::array<std::string_view, all_scopes.size()> kVariantNames{"Required", "Full", "Complete"};
constexpr std::array<std::string_view, all_scopes.size()> kDocs{
    " What the client needs to start.", " Every bundle.", " Every bundle and every loose file."};

template <class Json> std::expected<Scope, std::string> from_json(const Json& json) {
    if (!json.is_string()) {
        return std::unexpected(wire::invalid_json_type(json));
    }
    return scope_from_name(json.template get_ref<const std::string&>());
}

} // namespace

std::string_view name(Scope scope) {
    return kWireNames.at(index(scope));
}

std::span<const std::string_view> wire_names() {
    return kWireNames;
}

std::expected<Scope, std::string> scope_from_name(std::string_view text) {
    for (const Scope scope : all_scopes) {
        if (name(scope) == text) {
            return scope;
        }
    }
    return std::unexpected(wire::unknown_variant(text, kWireNames));
}

std::string_view variant_doc(Scope scope) {
    return kDocs.at(index(scope));
}

std::string_view variant_name(Scope scope) {
    return kVariantNames.at(index(scope));
}

std::expected<Scope, std::string> scope_from_json(const nlohmann::json& json) {
    return from_json(json);
}

std::expected<Scope, std::string> scope_from_json(const nlohmann::ordered_json& json) {
    return from_json(json);
}

} // namespace tovrin_core::scope
