/*
 * Builds a portal and a mirror that agree on one generated world and one packed client: the portal
 * names the root key, the sizes and the client's MD5, and the mirror serves the matching bytes.
 * services() gives this network to code in the test process, network_overrides() to a launcher in
 * another one.
 */
#include "tests/support/content_portal.hpp"

#include "core/env/env.hpp"
#include "net/net_error.hpp"
#include "net/store/formats.hpp"
#include "tests/support/test_ca.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tovrin_test {

std::string pack_client(const std::string& client) {
    auto out =
        tovrin_net::store::encode_nz2({reinterpret_cast<const std::uint8_t*>(client.data()), client.size()});
    return std::string(out->begin(), out->end());
}

namespace {

// Hashes the packed bytes, not the client inside. The mirror path and the manifest both use this,
// so the two cannot disagree.
std::string client_md5(const std::string& client_packed) {
    return tovrin_net::md5_display(tovrin_net::md5_digest(
        {reinterpret_cast<const std::uint8_t*>(client_packed.data()), client_packed.size()}));
}

} // namespace

std::string client_remote(const std::string& client_packed) {
    return "/applet/app64.n3app." + client_md5(client_packed) + ".nz2";
}

std::string game_manifest(const GameWorld& world, const std::string& client_packed) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<GameManifest version=\"3\">"
                       "<DeployInfo deploySize=\"{}\" requiredSize=\"{}\"/>"
                       "<File name=\"app64.n3app.nz2\" size=\"{}\" md5=\"{}\"/>"
                       "</GameManifest>",
                       world.deploy_size(), world.required_size(), client_packed.size(),
                       client_md5(client_packed));
}

// client_packed is made from client, so client must stay declared before it.
ContentPortal::ContentPortal(const WorldSpec& spec)
    : world(spec), client("#!/bin/sh\n# stand-in game client\nexec sleep 600\n"),
      client_packed(pack_client(client)) {
    // The key is served with a space before it and a line break after it, so a reader has to cope
    // with both.
    portal.server().on("/cdndata/__root.txt",
                       Reply::text(" " + tovrin_net::md5_display(world.root_key()) + "\n"));
    portal.server().on("/applet/gamemanifest.xml",
                       Reply::text(game_manifest(world, client_packed), "text/xml"));
    mirror.on(client_remote(client_packed), Reply::bytes(client_packed));
    mirror.otherwise(world.handler());
    // As the last member, network_ is destroyed first, while both servers still exist and before
    // the network that the portal installed for itself is taken down.
    network_ = std::make_unique<ScopedTestNetwork>(portal.server(),
                                                   std::vector<std::string>{mirror.connect_to(kContentHost)});
}

tovrin_net::services::Services ContentPortal::services() const {
    auto services = tovrin_net::services::services_for(tovrin_core::dev_network::network_config());
    // The coroutine takes the host by value, so its frame owns the text even if the caller's
    // string is gone when it runs. The lambda captures nothing that could dangle.
    services.resolve = [](std::string host,
                          std::uint16_t) -> tovrin_core::runtime::Task<tovrin_net::services::ResolveResult> {
        if (host == kContentHost) {
            co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
        }
        co_return std::unexpected(std::string("unknown host"));
    };
    services.is_private = [](const asio::ip::address& address) {
        return !address.is_loopback() && tovrin_net::services::is_private_address(address);
    };
    return services;
}

// The text names servers that this object owns, so it is of use only while the object lives.
std::string ContentPortal::network_overrides() const {
    // The mirror ranking resolves the portal hosts too: they go to the same loopback address as the content
    // host, so that no name is looked up outside and the ranking sees one server.
    nlohmann::json resolve{{std::string(kContentHost), {"127.0.0.1"}}};
    for (const auto env : tovrin_core::env::all_environments) {
        resolve[std::string(tovrin_core::env::portal_host(env))] = {"127.0.0.1"};
    }
    const nlohmann::json overrides{
        {"connectTo", {mirror.connect_to(kContentHost), portal.server().connect_to_all()}},
        {"caFile", TestCa::shared().ca_file().string()},
        {"resolve", resolve},
        {"allowLoopbackMirrors", true},
        {"mirrorHosts", nlohmann::json::array()},
    };
    return overrides.dump();
}

} // namespace tovrin_test
