/*
 * Runs one io_context on a fixed set of threads and ends it in order: wait for aborted tasks to
 * unwind, release the work guard, stop, join.
 */
#include "core/runtime/pool.hpp"

#include "core/runtime/unwinding.hpp"

#include <algorithm>

namespace tovrin_core::runtime {

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
    (void)asio::use_service<detail::Unwinding>(io_);
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown(std::chrono::milliseconds unwind_bound) {
    // A repeated call, such as the destructor's after an explicit shutdown, finds no threads and
    // skips the wait.
    if (!threads_.empty()) {
        (void)asio::use_service<detail::Unwinding>(io_).wait_until_none(unwind_bound);
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    threads_.clear();
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

} // namespace tovrin_core::runtime
