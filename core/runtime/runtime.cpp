/*
 * Implements the runtime's waits and the threads that run them. AsyncMutex and ManualClock work
 * alike: under a std::mutex a caller either finishes at once or queues a one-shot sender, then
 * suspends on the receiver with that mutex released, until unlock() or advance() sends to it. Both
 * waits begin with check_abort(), so a task already aborted takes no lock and records no sleep.
 * Blocking work has a pool of its own, apart from the io_context's threads.
 */
#include "core/runtime/runtime.hpp"

#include <asio/system_error.hpp>

#include <algorithm>

namespace tovrin_core::runtime {

bool is_abort(const std::exception_ptr& e) {
    if (!e) {
        return false;
    }
    try {
        std::rethrow_exception(e);
    } catch (const asio::system_error& err) {
        // Any cancelled asio operation can carry this code, so run_task also checks that an abort
        // was requested before it reports one.
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string exception_text(const std::exception_ptr& e) {
    if (!e) {
        return "no exception";
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return err.what();
    } catch (...) {
        return "unknown exception";
    }
}

// An abort is delivered on the task's strand, so it can only land while the task is suspended: yield once,
// then look at the cancellation state.
Task<void> check_abort() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
    }
}

// --- AsyncMutex
// ---------------------------------------------------------------------------------------------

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
    // mutex_ is free by now; held across this suspension, it would block the unlock() that has to
    // hand over the lock.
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
            // locked_ stays true through the handover, so a try_lock() in between fails and no
            // newcomer overtakes the queue.
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        // The lock passes to the next waiter still waiting; an aborted waiter gives the guard back.
        auto back = next.send(Guard(this));
        // With A (aborted) and B queued, A's send returns the guard; release() empties it so that
        // its destructor does not unlock again, and the next round serves B.
        if (!back) {
            return;
        }
        (void)back->release();
    }
}

// --- Clocks
// -------------------------------------------------------------------------------------------------

namespace {

class SteadyClock final : public Clock {
  public:
    [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
    Task<void> sleep(Duration d) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

} // namespace

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Task<void> ManualClock::sleep(Duration d) {
    co_await check_abort();
    OneshotReceiver<bool> wake(nullptr);
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        // A zero or negative sleep ends at once, and the max keeps it from turning time back: -5
        // ms adds 0.
        if (auto_advance_ || d <= Duration::zero()) {
            now_ += std::max(d, Duration::zero());
            co_return;
        }
        auto [tx, rx] = oneshot<bool>();
        // The deadline is computed under the same lock that advance() takes, so no step of time
        // can slip in between and be missed.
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
        // Sleeps due exactly now are included: with now_ at 100 ms, deadlines 80 and 100 wake and
        // 101 stays.
        auto end = waiting_.upper_bound(now_);
        for (auto it = waiting_.begin(); it != end; ++it) {
            due.push_back(std::move(it->second));
        }
        waiting_.erase(waiting_.begin(), end);
    }
    // Sent with mutex_ free; each wakeup is posted to the sleeper's executor, so advance() can
    // return before the sleepers resume.
    for (auto& tx : due) {
        (void)tx.send(true);
    }
}

std::vector<Duration> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::size_t ManualClock::pending() const {
    std::lock_guard lock(mutex_);
    // An aborted sleeper's entry stays queued until time reaches its deadline, so it is left out
    // of the count here.
    return static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                                  [](const auto& w) { return !w.second.receiver_gone(); }));
}

// --- Pools
// --------------------------------------------------------------------------------------------------

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    work_.reset();
    // Without stop(), run() would go on while any operation is outstanding, and the joins below
    // would wait for it.
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    threads_.clear();
}

asio::thread_pool& blocking_pool() {
    // hardware_concurrency() may return 0 when the count is unknown; the pool then has 4 threads,
    // as on a 2-core machine.
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

} // namespace tovrin_core::runtime
