// A batch (internal to module tovrin_net::http): items gathered from any thread until `fill` have come or
// `wait` has passed since the first, then handed on together to `leave`. The content bodies use it so that
// the work at their end is done for many at once, side by side, with one hand-off to another thread instead
// of one per file.
#pragma once

#include "core/runtime/runtime.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tovrin_net::http::detail {

template <class T> class Batch : public std::enable_shared_from_this<Batch<T>> {
  public:
    // Gets each batch as it leaves, on the thread of the `add` that filled it or on the timer's (`ex`): it
    // should hand heavy work on.
    using Leave = std::function<void(std::vector<T>)>;

    Batch(tovrin_core::runtime::Executor ex, std::size_t fill, std::chrono::microseconds wait, Leave leave)
        : fill_(std::max<std::size_t>(fill, 1)), wait_(wait), leave_(std::move(leave)),
          timer_(std::move(ex)) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // What still waits leaves: nothing handed in is ever lost.
    ~Batch() {
        if (!waiting_.empty()) {
            leave_(std::move(waiting_));
        }
    }

    // Any thread.
    void add(T item) {
        std::vector<T> ready;
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(item));
            if (waiting_.size() >= fill_) {
                ready.swap(waiting_);
                ++round_;
            } else if (waiting_.size() == 1) {
                timer_.expires_after(wait_);
                timer_.async_wait([weak = this->weak_from_this(), round = round_](std::error_code ec) {
                    if (ec) {
                        return; // replaced by the timer of a later batch
                    }
                    if (auto self = weak.lock()) {
                        self->on_timer(round);
                    }
                });
            }
        }
        if (!ready.empty()) {
            leave_(std::move(ready));
        }
    }

  private:
    void on_timer(std::uint64_t round) {
        std::vector<T> due;
        {
            std::lock_guard lock(mutex_);
            if (round != round_) {
                return; // that batch has left already
            }
            due.swap(waiting_);
            ++round_;
        }
        if (!due.empty()) {
            leave_(std::move(due));
        }
    }

    const std::size_t fill_;
    const std::chrono::microseconds wait_;
    const Leave leave_;
    std::mutex mutex_; // guards the rest, the timer's waits included
    std::vector<T> waiting_;
    std::uint64_t round_ = 0; // the batch now filling; a timer of an earlier one finds it gone
    asio::steady_timer timer_;
};

} // namespace tovrin_net::http::detail
