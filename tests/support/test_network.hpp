// The network settings of the tests: a scope that points the HTTP layer at the local test servers, and the
// `Services` record that carries those settings.
//
//   tovrin_test::HttpsServer server;
//   tovrin_test::ScopedTestNetwork net(server);
//   auto client = http::ClientBuilder().build(runtime.executor(), net.services());
#pragma once

#include "core/dev_network/dev_network.hpp"
#include "net/services/services.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovrin_test {

class HttpsServer;

// Points the HTTP layer at servers for its lifetime: installs network overrides whose connect-to entries
// send every host and port to the first server (more specific entries for further servers come first), and
// whose extra CA is the test CA; clears the proxy variables so nothing leaves the machine. Clients must be
// built while it is alive, with `services()` (the system clock, file system and resolver, and these
// settings). The built-in values come back when it ends.
class ScopedTestNetwork {
  public:
    explicit ScopedTestNetwork(const HttpsServer& server, std::vector<std::string> extra_connect_to = {});
    ~ScopedTestNetwork();
    ScopedTestNetwork(const ScopedTestNetwork&) = delete;
    ScopedTestNetwork& operator=(const ScopedTestNetwork&) = delete;

    [[nodiscard]] const tovrin_core::dev_network::NetworkConfig& config() const { return *config_; }
    [[nodiscard]] const tovrin_net::services::Services& services() const { return *services_; }

  private:
    std::unique_ptr<tovrin_core::dev_network::NetworkConfig> config_;
    std::unique_ptr<tovrin_net::services::Services> services_;
};

// A record with the system clock, file system and resolver and the network settings installed now (for
// code that installs settings of its own instead of a ScopedTestNetwork). It points at settings that stay
// valid for the whole process.
[[nodiscard]] tovrin_net::services::Services current_services();

} // namespace tovrin_test
