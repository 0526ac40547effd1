#include "core/runtime/async_mutex.hpp"

#include <stdexcept>

namespace tovrin_core::runtime {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await check_abort();
    std::optional<OneshotReceiver<Guard>> turn;
    {
        std::lock_guard lock(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        auto [tx, rx] = oneshot<Guard>();
        waiters_.push_back(std::move(tx));
        turn.emplace(std::move(rx));
    }
    auto guard = co_await turn->receive();
    if (!guard) {
        // The queue drops a sender only by handing it the lock, so this cannot happen.
        throw std::logic_error("async mutex waiter dropped");
    }
    co_return std::move(*guard);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) {
        return std::nullopt;
    }
    locked_ = true;
    return Guard(this);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void AsyncMutex::unlock() {
    for (;;) {
        OneshotSender<Guard> next(nullptr);
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        // The lock passes to the next waiter still waiting; an aborted waiter gives the guard back.
        auto back = next.send(Guard(this));
        if (!back) {
            return;
        }
        (void)back->release();
    }
}

} // namespace tovrin_core::runtime
