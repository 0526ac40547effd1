/*
 * Redirects the process-wide network settings to a local test server for the lifetime of a scope.
 * The constructor changes a copy of the built-in settings, installs it and builds a services
 * record from the copy it keeps. The destructor installs the built-in values, not whatever was
 * there before, so the end of an inner scope also undoes an outer one.
 */
#include "tests/support/test_network.hpp"

#include "tests/support/https_server.hpp"
#include "tests/support/test_ca.hpp"

#include <cstdlib>

namespace tovrin_test {

ScopedTestNetwork::ScopedTestNetwork(const HttpsServer& server, std::vector<std::string> extra_connect_to) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(name);
    }
    auto config = tovrin_core::dev_network::built_in_config();
    config.connect_to = std::move(extra_connect_to);
    config.connect_to.push_back(server.connect_to_all());
    config.ca_file = TestCa::shared().ca_file();
    tovrin_core::dev_network::install_network_config_for_tests(config);
    // The heap copy gives the services record settings whose address stays fixed while this object
    // lives.
    config_ = std::make_unique<tovrin_core::dev_network::NetworkConfig>(std::move(config));
    services_ =
        std::make_unique<tovrin_net::services::Services>(tovrin_net::services::services_for(*config_));
}

ScopedTestNetwork::~ScopedTestNetwork() {
    tovrin_core::dev_network::install_network_config_for_tests(tovrin_core::dev_network::built_in_config());
}

tovrin_net::services::Services current_services() {
    return tovrin_net::services::services_for(tovrin_core::dev_network::network_config());
}

} // namespace tovrin_test
