/*
 * Provides one process-wide clock on real steady time; its sleep suspends the calling coroutine on
 * an asio timer and blocks no thread.
 */
#include "core/runtime/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_core::runtime {

namespace {

class SteadyClock final : public Clock {
  public:
    [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
    Task<void> sleep(Duration d) override {
        // An abort during the wait cancels the timer's wait, and the coroutine unwinds with
        // operation_aborted.
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

} // namespace

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

} // namespace tovrin_core::runtime
