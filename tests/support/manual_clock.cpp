/*
 * Holds a hand-driven time and the sleepers ordered by deadline, both under one mutex. A sleep
 * either moves the time itself or parks on a oneshot receiver, whose sender advance() fires once
 * the deadline is reached.
 */
#include "tests/support/manual_clock.hpp"

#include <algorithm>

namespace tovrin_test {

using tovrin_core::runtime::check_abort;
using tovrin_core::runtime::oneshot;
using tovrin_core::runtime::OneshotReceiver;
using tovrin_core::runtime::OneshotSender;
using tovrin_core::runtime::Task;

ManualClock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Task<void> ManualClock::sleep(Duration d) {
    co_await check_abort();
    OneshotReceiver<bool> wake(nullptr);
    {
        // The lock ends with this block, before the wait below; a parked sleeper holding it would
        // block advance().
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        if (auto_advance_ || d <= Duration::zero()) {
            now_ += std::max(d, Duration::zero());
            co_return;
        }
        auto [tx, rx] = oneshot<bool>();
        waiting_.emplace(now_ + d, std::move(tx));
        wake = std::move(rx);
    }
    (void)co_await wake.receive();
}

void ManualClock::advance(Duration d) {
    std::vector<OneshotSender<bool>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += d;
        // A deadline equal to the new time is due too: a sleep of 5 begun at 0 wakes on
        // advance(5).
        auto end = waiting_.upper_bound(now_);
        for (auto it = waiting_.begin(); it != end; ++it) {
            due.push_back(std::move(it->second));
        }
        waiting_.erase(waiting_.begin(), end);
    }
    // Sent after the lock is released, so a woken task can use the clock at once.
    for (auto& tx : due) {
        (void)tx.send(true);
    }
}

std::vector<ManualClock::Duration> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::size_t ManualClock::pending() const {
    std::lock_guard lock(mutex_);
    // Abandoned sleepers stay in the map until their deadline passes, so they are not counted.
    return static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                                  [](const auto& w) { return !w.second.receiver_gone(); }));
}

} // namespace tovrin_test
