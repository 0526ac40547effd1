/*
 * Answers questions about an environment from the constant kEnvironmentTable, except for the
 * portal host, which comes from the network configuration in effect. The first call of portal_host
 * or variant_doc may therefore read the override file.
 */
#include "core/env/env.hpp"

#include "core/dev_network/dev_network.hpp"

namespace tovrin_core::env {

std::string_view name(Environment env) {
    return kEnvironmentTable.wire(env);
}

std::string environment_name_string(Environment env) {
    return std::string(name(env));
}

std::expected<Environment, std::string> environment_from_name(std::string_view text) {
    return kEnvironmentTable.from_wire(text);
}

std::string_view portal_host(Environment env) {
    // The view points into a configuration that is kept alive; at() throws for a value beyond the
    // five environments.
    return dev_network::network_config().portal_hosts.at(index(env));
}

std::string_view variant_name(Environment env) {
    return kEnvironmentTable.entry(env).name;
}

std::string variant_doc(Environment env) {
    std::string doc(kEnvironmentTable.entry(env).doc);
    doc.append("`").append(portal_host(env)).append("`.");
    return doc;
}

std::expected<Environment, std::string> environment_from_json(const nlohmann::json& json) {
    return kEnvironmentTable.from_json(json);
}

std::expected<Environment, std::string> environment_from_json(const nlohmann::ordered_json& json) {
    return kEnvironmentTable.from_json(json);
}

} // namespace tovrin_core::env
