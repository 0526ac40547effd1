// The dev-network file: any text reads or fails cleanly; what reads keeps only loopback addresses under
// lower-case host names, and written back with every member reads to the same values.
#include "core/dev_network/dev_network.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <string_view>

namespace dev = tovrin_core::dev_network;
namespace env = tovrin_core::env;

namespace {

bool is_loopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

nlohmann::json write_config(const dev::NetworkConfig& config) {
    nlohmann::json json = nlohmann::json::object();
    json["connectTo"] = config.connect_to;
    // With no CA file the member is left out, so that it reads back as absent.
    if (config.ca_file) {
        json["caFile"] = config.ca_file->string();
    }
    // Set before the loop so that an empty map is still written, as an empty object.
    json["resolve"] = nlohmann::json::object();
    for (const auto& [host, addresses] : config.resolve) {
        json["resolve"][host] = addresses;
    }
    json["allowLoopbackMirrors"] = config.allow_loopback_mirrors;
    json["gameDomain"] = config.game_domain;
    json["portalHosts"] = nlohmann::json::object();
    for (const env::Environment e : env::all_environments) {
        json["portalHosts"][std::string(env::name(e))] = config.portal_hosts[env::index(e)];
    }
    json["mirrorHosts"] = config.mirror_hosts;
    json["updateEndpoint"] = config.update_endpoint;
    json["updatePublicKey"] = config.update_public_key;
    json["captchaScriptUrl"] = config.captcha_script_url;
    return json;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = dev::config_from_text(text);
    if (!config) {
        if (config.error().empty()) {
            std::abort();
        }
        return 0;
    }
    for (const auto& [host, addresses] : config->resolve) {
        for (const char c : host) {
            if (c >= 'A' && c <= 'Z') {
                std::abort();
            }
        }
        for (const auto& address : addresses) {
            if (!is_loopback(address)) {
                std::abort();
            }
        }
        // Compares addresses, not contents: the lookup must return a pointer to the stored list
        // itself.
        if (config->resolved(host) != &addresses) {
            std::abort();
        }
    }
    // A refusal of the rewritten JSON also compares unequal, so it aborts just as a changed value
    // does.
    if (dev::config_from_json(write_config(*config)) != config) {
        std::abort();
    }
    return 0;
}
