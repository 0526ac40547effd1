// A whole content setup for the launcher's preparation: the game's portal (the fake portal, whose launcher
// page names the content host, here also serving the root key and the game manifest) and one content mirror
// on that host serving a generated game world and a packed stand-in game client.
//
//   tovrin_test::ContentPortal content({.required_bundles = 2});
//   auto services = content.services(clock, fs, events);   // resolves only the content host, to loopback
//   ... run the preparation against https://www.drakensang.com ...
#pragma once

#include "net/services/services.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/game_world.hpp"
#include "tests/support/https_server.hpp"

#include <memory>
#include <string>

namespace tovrin_test {

// The content host that the fake portal's launcher page names.
inline constexpr std::string_view kContentHost = "dl.drakensang.com";

// The stand-in game client packed as the mirrors serve it.
[[nodiscard]] std::string pack_client(const std::string& client);
// The mirror path of a packed client: "/applet/app64.n3app." + its MD5 + ".nz2".
[[nodiscard]] std::string client_remote(const std::string& client_packed);
// The game manifest that names the world's sizes and the packed client.
[[nodiscard]] std::string game_manifest(const GameWorld& world, const std::string& client_packed);

class ContentPortal {
  public:
    explicit ContentPortal(const WorldSpec& spec = {});

    // The real clock and file system with a resolver that knows only the content host (at 127.0.0.1) and a
    // private-address check that lets loopback through.
    [[nodiscard]] tovrin_net::services::Services services() const;

    // The same network for a launcher in another process, as the JSON that TOVRIN_DEV_NETWORK names: the
    // portal's and the content host's addresses, the test CA, the content host resolved to loopback and no
    // other mirror host; every portal host resolves to loopback too.
    [[nodiscard]] std::string network_overrides() const;

    FakePortal portal;
    HttpsServer mirror;
    GameWorld world;
    std::string client;        // the unpacked stand-in game client
    std::string client_packed; // as the mirror serves it

  private:
    std::unique_ptr<ScopedTestNetwork> network_;
};

} // namespace tovrin_test
