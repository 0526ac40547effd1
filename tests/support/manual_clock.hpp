// A clock for tests. Manual mode: sleeps wait until advance() moves the time past their deadline. Auto mode:
// every sleep moves the time forward by its own length and returns at once. Every requested sleep is
// recorded in order.
#pragma once

#include "core/runtime/clock.hpp"
#include "core/runtime/oneshot.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

namespace tovrin_test {

class ManualClock : public tovrin_core::runtime::Clock {
  public:
    using Duration = tovrin_core::runtime::Duration;
    using TimePoint = tovrin_core::runtime::TimePoint;

    explicit ManualClock(bool auto_advance = false) : auto_advance_(auto_advance) {}

    [[nodiscard]] TimePoint now() const override;
    tovrin_core::runtime::Task<void> sleep(Duration d) override;

    void advance(Duration d);
    [[nodiscard]] std::vector<Duration> sleeps() const;
    [[nodiscard]] std::size_t pending() const;

  private:
    mutable std::mutex mutex_;
    bool auto_advance_;
    TimePoint now_{};
    std::vector<Duration> sleeps_;
    std::multimap<TimePoint, tovrin_core::runtime::OneshotSender<bool>> waiting_;
};

} // namespace tovrin_test
