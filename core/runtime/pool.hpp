// The runtime's threads: an io_context run by a small pool of threads ("the async runtime") and the
// process-wide pool for blocking file work ("the blocking worker threads").
#pragma once

#include "core/runtime/abort.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace tovrin_core::runtime {

class Runtime {
  public:
    explicit Runtime(std::size_t threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] Executor executor() { return io_.get_executor(); }
    [[nodiscard]] asio::io_context& io_context() { return io_; }

    static constexpr std::chrono::milliseconds kUnwindBound{5000};

    // Lets the tasks already aborted end (for up to `unwind_bound`), then stops the threads; tasks still
    // suspended are destroyed with the io_context. Call it from outside the runtime's threads.
    void shutdown(std::chrono::milliseconds unwind_bound = kUnwindBound);

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The process-wide pool of blocking worker threads.
[[nodiscard]] asio::thread_pool& blocking_pool();

} // namespace tovrin_core::runtime
