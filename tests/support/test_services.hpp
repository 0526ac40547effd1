// A services record for tests: the system resolver and private-address check with the network settings
// installed now (`current_services`), and the clock and the file system a test gives. Keep it alive as long
// as the code under test (a fixture member or a local of the test body).
#pragma once

#include "core/fs/fs.hpp"
#include "core/runtime/clock.hpp"
#include "net/services/services.hpp"

#include <memory>

namespace tovrin_test {

[[nodiscard]] tovrin_net::services::Services
test_services(std::shared_ptr<tovrin_core::runtime::Clock> clock = tovrin_core::runtime::system_clock(),
              tovrin_core::fs::FileSystem& fs = tovrin_core::fs::real_fs());

} // namespace tovrin_test
