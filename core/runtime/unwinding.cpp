/*
 * Counts tasks under one mutex and lets a caller wait, for a bounded time, until the count is
 * zero.
 */
#include "core/runtime/unwinding.hpp"

namespace tovrin_core::runtime::detail {

asio::execution_context::id Unwinding::id;

void Unwinding::add() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void Unwinding::remove() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) {
        none_left_.notify_all();
    }
}

bool Unwinding::wait_until_none(std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mutex_);
    // The predicate is tested first, so a zero count returns true without waiting.
    return none_left_.wait_for(lock, bound, [this] { return count_ == 0; });
}

} // namespace tovrin_core::runtime::detail
