/*
 * Builds a services record from the installed network settings, with the clock and file system
 * replaced.
 */
#include "tests/support/test_services.hpp"

#include "tests/support/test_network.hpp"

#include <utility>

namespace tovrin_test {

tovrin_net::services::Services test_services(std::shared_ptr<tovrin_core::runtime::Clock> clock,
                                             tovrin_core::fs::FileSystem& fs) {
    auto services = current_services();
    services.clock = std::move(clock);
    // Only the address is stored, so the file system must outlive the record.
    services.fs = &fs;
    return services;
}

} // namespace tovrin_test
