#include "core/env/env.hpp"

#include "core/dev_network/dev_network.hpp"
#include "core/wire/reader_error.hpp"

namespace tovrin_core::env {

namespace {

constexpr std::array<std::string_view, all_environments.size()> kWireNames{
    "production", "stablebuild", "bigfeature", "dailybuild", "splitdings"};

constexpr std::array<std::string_view, all_environments.size()> kVariantNames{
    "Production", "Stablebuild", "Bigfeature", "Dailybuild", "Splitdings"};

// What each doc says before the portal host.
constexpr std::array<std::string_view, all_environments.size()> kDocLeads{
    " The live game, ", " The stable test build, ", " The feature test build, ", " The daily build, ",
    " The split test build, "};

template <class Json> std::expected<Environment, std::string> from_json(const Json& json) {
    if (!json.is_string()) {
        return std::unexpected(wire::invalid_json_type(json));
    }
    return environment_from_name(json.template get_ref<const std::string&>());
}

} // namespace

std::string_view name(Environment env) {
    return kWireNames.at(index(env));
}

std::string environment_name_string(Environment env) {
    return std::string(name(env));
}

std::expected<Environment, std::string> environment_from_name(std::string_view text) {
    for (const Environment env : all_environments) {
        if (name(env) == text) {
            return env;
        }
    }
    return std::unexpected(wire::unknown_variant(text, kWireNames));
}

std::string_view portal_host(Environment env) {
    return dev_network::network_config().portal_hosts.at(index(env));
}

std::string_view variant_name(Environment env) {
    return kVariantNames.at(index(env));
}

std::string variant_doc(Environment env) {
    std::string doc(kDocLeads.at(index(env)));
    doc.append("`").append(portal_host(env)).append("`.");
    return doc;
}

std::expected<Environment, std::string> environment_from_json(const nlohmann::json& json) {
    return from_json(json);
}

std::expected<Environment, std::string> environment_from_json(const nlohmann::ordered_json& json) {
    return from_json(json);
}

} // namespace tovrin_core::env
