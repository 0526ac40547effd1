// Async mutex: may be held across waits; waiters are served in the order they asked. A waiter whose task
// is aborted leaves the queue without ever holding the lock.
#pragma once

#include "core/runtime/oneshot.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tovrin_core::runtime {

class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() {
            if (auto* m = std::exchange(mutex_, nullptr)) {
                m->unlock();
            }
        }
        [[nodiscard]] bool owns_lock() const { return mutex_ != nullptr; }

      private:
        friend class AsyncMutex;
        AsyncMutex* release() { return std::exchange(mutex_, nullptr); }
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    [[nodiscard]] std::optional<Guard> try_lock();
    [[nodiscard]] bool is_locked() const;
    // How many tasks wait for the lock (aborted waiters may still be counted until the next unlock).
    [[nodiscard]] std::size_t waiting() const;

  private:
    void unlock();

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<OneshotSender<Guard>> waiters_;
};

} // namespace tovrin_core::runtime
