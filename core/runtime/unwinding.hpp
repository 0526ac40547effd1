// Tasks that were aborted and have not ended yet, counted per io_context. An abort reaches a task through
// its strand, and the task's unwinding aborts its own children and takes its requests out of their clients,
// all as handlers on the runtime: shutting the runtime down waits (briefly) for that count to reach zero, so
// that a task aborted just before the shutdown ends as aborted instead of being frozen mid-way, with the
// transfers and files it still held.
#pragma once

#include <asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tovrin_core::runtime::detail {

class Unwinding : public asio::execution_context::service {
  public:
    using key_type = Unwinding;
    static asio::execution_context::id id;

    explicit Unwinding(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add();
    void remove();
    // Waits until no aborted task is left or `bound` has passed; true when none is left.
    bool wait_until_none(std::chrono::steady_clock::duration bound);

  private:
    void shutdown() override {}

    std::mutex mutex_;
    std::condition_variable none_left_;
    std::size_t count_ = 0;
};

} // namespace tovrin_core::runtime::detail
