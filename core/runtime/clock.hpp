// Clock seam: every wait of the content and portal code goes through one, so tests can run retries and
// deadlines without real waiting (their manual clock lives in tests/support).
#pragma once

#include "core/runtime/abort.hpp"

#include <chrono>
#include <memory>

namespace tovrin_core::runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
    virtual Task<void> sleep(Duration d) = 0;
};

// The real steady clock with asio timers.
[[nodiscard]] std::shared_ptr<Clock> system_clock();

} // namespace tovrin_core::runtime
