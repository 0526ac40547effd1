// The async runtime: an io_context run by a small pool of threads ("the async runtime"), a process-wide
// pool for blocking file work ("the blocking worker threads"), tasks with handles that abort them, a
// one-shot channel, an async mutex and timers through a clock seam.
//
// A task is a coroutine spawned on its own strand with a cancellation slot. Aborting is not an error: the
// coroutine ends at its next suspension point by unwinding (asio's operation_aborted), so its RAII guards
// undo what it had started. Every awaitable offered here is itself a coroutine, so awaiting one after an
// abort throws at once even when the abort arrived while no operation was pending.
//
// Note on g++ 12: when an awaited operation ends with an exception (an abort, for one), the compiler may
// destroy a lambda written inside the co_await full-expression twice, freeing its captures while a blocking
// job still uses them. Inside coroutines, never write a lambda in a co_await expression: name it first
// (`auto job = [...] {...}; co_await spawn_blocking(std::move(job));`), and build the awaitable of an
// async_initiate into a named local before awaiting it.
//
// A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame: spawn the lambda
// itself (spawn(ex, [&] () -> Task<> {...})), which keeps it alive, rather than the task it returns.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovrin_core::runtime {

using Executor = asio::any_io_executor;
template <class T = void> using Task = asio::awaitable<T>;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Whether an exception is the unwinding of an aborted task rather than a failure.
[[nodiscard]] bool is_abort(const std::exception_ptr& e);
[[nodiscard]] std::string exception_text(const std::exception_ptr& e);

// Throws the abort exception when the current task has been aborted.
Task<void> check_abort();

// ---------------------------------------------------------------------------------------------------------
// One-shot channel: one value from a sender to a receiver. The receiver's wait is cancellable; the sender
// learns whether its value was taken. The shared state keeps both ends valid whichever goes first.

namespace detail {

template <class T> class OneshotState {
  public:
    using Waiter = std::move_only_function<void(std::error_code, std::optional<T>)>;

    // Returns the value back when nobody can receive it any more.
    std::optional<T> send(T value) {
        Waiter waiter;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_ || sent_) {
                return std::optional<T>(std::move(value));
            }
            sent_ = true;
            if (!waiter_) {
                value_.emplace(std::move(value));
                return std::nullopt;
            }
            waiter = std::move(waiter_);
            waiter_ = nullptr;
        }
        waiter(std::error_code{}, std::optional<T>(std::move(value)));
        return std::nullopt;
    }

    void close_sender() {
        Waiter waiter;
        {
            std::lock_guard lock(mutex_);
            if (sent_) {
                return;
            }
            sent_ = true; // nothing will come
            if (!waiter_) {
                return;
            }
            waiter = std::move(waiter_);
            waiter_ = nullptr;
        }
        waiter(std::error_code{}, std::nullopt);
    }

    void close_receiver() {
        std::optional<T> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            dropped = std::move(value_);
            value_.reset();
        }
        // A value nobody took is destroyed here, outside the lock (it may be a guard that unlocks something).
    }

    // Either completes at once with a stored value (or the sender's absence) or parks the waiter.
    void wait(Waiter waiter) {
        std::optional<T> ready;
        bool closed = false;
        {
            std::lock_guard lock(mutex_);
            if (value_) {
                ready = std::move(value_);
                value_.reset();
            } else if (sent_) {
                closed = true;
            } else {
                waiter_ = std::move(waiter);
                return;
            }
        }
        if (ready) {
            waiter(std::error_code{}, std::move(ready));
        } else if (closed) {
            waiter(std::error_code{}, std::nullopt);
        }
    }

    void cancel_wait() {
        Waiter waiter;
        {
            std::lock_guard lock(mutex_);
            if (!waiter_) {
                return;
            }
            waiter = std::move(waiter_);
            waiter_ = nullptr;
            receiver_gone_ = true;
        }
        waiter(asio::error::operation_aborted, std::nullopt);
    }

    [[nodiscard]] bool receiver_gone() const {
        std::lock_guard lock(mutex_);
        return receiver_gone_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
    Waiter waiter_;
    bool sent_ = false;
    bool receiver_gone_ = false;
};

// Completes a stored handler on its own executor, never inline inside the caller's locks.
template <class Handler, class... Args> void post_completion(Handler handler, Args... args) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(
        ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

} // namespace detail

template <class T> class OneshotSender {
  public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { close(); }

    // Delivers the value; gives it back when the receiver is gone or a value was already sent.
    std::optional<T> send(T value) {
        if (!state_) {
            return std::optional<T>(std::move(value));
        }
        auto back = state_->send(std::move(value));
        state_.reset();
        return back;
    }

    [[nodiscard]] bool receiver_gone() const { return !state_ || state_->receiver_gone(); }

  private:
    void close() {
        if (state_) {
            state_->close_sender();
            state_.reset();
        }
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T> class OneshotReceiver {
  public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { close(); }

    // The sent value, or nullopt when the sender went away without sending. An abort of the waiting task
    // ends the wait at once; the sender then learns that nobody receives.
    Task<std::optional<T>> receive() {
        co_await check_abort();
        auto state = state_;
        if (!state) {
            co_return std::nullopt;
        }
        // Named first: see the note on g++ 12 at the top of this file.
        auto op =
            asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::optional<T>)>(
                [state](auto handler) {
                    auto slot = asio::get_associated_cancellation_slot(handler);
                    if (slot.is_connected()) {
                        std::weak_ptr<detail::OneshotState<T>> weak = state;
                        slot.assign([weak](asio::cancellation_type) {
                            if (auto s = weak.lock()) {
                                s->cancel_wait();
                            }
                        });
                    }
                    state->wait([h = std::move(handler)](std::error_code ec, std::optional<T> v) mutable {
                        detail::post_completion(std::move(h), ec, std::move(v));
                    });
                },
                asio::use_awaitable);
        auto result = co_await std::move(op);
        state_.reset();
        co_return result;
    }

  private:
    void close() {
        if (state_) {
            state_->close_receiver();
            state_.reset();
        }
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T> [[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------------------
// Async mutex: may be held across waits; waiters are served in the order they asked. A waiter whose task
// is aborted leaves the queue without ever holding the lock.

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

// ---------------------------------------------------------------------------------------------------------
// Clock seam: every wait of the content and portal code goes through one, so tests can run retries and
// deadlines without real waiting.

class Clock {
  public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
    virtual Task<void> sleep(Duration d) = 0;
};

// The real steady clock with asio timers.
[[nodiscard]] std::shared_ptr<Clock> system_clock();

// A clock for tests. Manual mode: sleeps wait until advance() moves the time past their deadline. Auto mode:
// every sleep moves the time forward by its own length and returns at once. Every requested sleep is
// recorded in order.
class ManualClock : public Clock {
  public:
    explicit ManualClock(bool auto_advance = false) : auto_advance_(auto_advance) {}

    [[nodiscard]] TimePoint now() const override;
    Task<void> sleep(Duration d) override;

    void advance(Duration d);
    [[nodiscard]] std::vector<Duration> sleeps() const;
    [[nodiscard]] std::size_t pending() const;

  private:
    mutable std::mutex mutex_;
    bool auto_advance_;
    TimePoint now_{};
    std::vector<Duration> sleeps_;
    std::multimap<TimePoint, OneshotSender<bool>> waiting_;
};

// ---------------------------------------------------------------------------------------------------------
// The runtime pools.

class Runtime {
  public:
    explicit Runtime(std::size_t threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] Executor executor() { return io_.get_executor(); }
    [[nodiscard]] asio::io_context& io_context() { return io_; }

    // Stops the threads; tasks still suspended are destroyed with the io_context.
    void shutdown();

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The process-wide pool of blocking worker threads.
[[nodiscard]] asio::thread_pool& blocking_pool();

// ---------------------------------------------------------------------------------------------------------
// Tasks and their handles.

enum class TaskFailureKind { Aborted, Failed };

struct TaskFailure {
    TaskFailureKind kind;
    std::string message; // the escaping exception's text for Failed
};

template <class T> using TaskResult = std::expected<T, TaskFailure>;

namespace detail {

struct TaskControl {
    explicit TaskControl(Executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal signal; // touched only on the strand
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};
};

template <class T> struct ValueBox { using type = T; };
template <> struct ValueBox<void> { using type = std::monostate; };

template <class T>
Task<void> run_task(std::shared_ptr<TaskControl> control,
                    OneshotSender<TaskResult<typename ValueBox<T>::type>> done, Task<T> task) {
    using Value = typename ValueBox<T>::type;
    std::optional<TaskResult<Value>> result;
    try {
        if (control->abort_requested.load()) {
            throw asio::system_error(asio::error::operation_aborted);
        }
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.emplace(std::monostate{});
        } else {
            result.emplace(co_await std::move(task));
        }
    } catch (...) {
        auto e = std::current_exception();
        if (control->abort_requested.load() && is_abort(e)) {
            result.emplace(std::unexpected(TaskFailure{TaskFailureKind::Aborted, "task aborted"}));
        } else {
            result.emplace(std::unexpected(TaskFailure{TaskFailureKind::Failed, exception_text(e)}));
        }
    }
    control->finished.store(true);
    (void)done.send(std::move(*result));
}

} // namespace detail

// The handle of a spawned task. Dropping it detaches the task; abort() ends it at its next suspension.
template <class T> class JoinHandle {
  public:
    using Value = typename detail::ValueBox<T>::type;

    JoinHandle() = default;
    JoinHandle(std::shared_ptr<detail::TaskControl> control, OneshotReceiver<TaskResult<Value>> done)
        : control_(std::move(control)), done_(std::move(done)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    // Safe from any thread, any number of times.
    void abort() const {
        if (!control_ || control_->abort_requested.exchange(true)) {
            return;
        }
        asio::post(control_->strand, [c = control_] {
            if (!c->finished.load()) {
                c->signal.emit(asio::cancellation_type::terminal);
            }
        });
    }

    [[nodiscard]] bool is_finished() const { return control_ && control_->finished.load(); }
    [[nodiscard]] bool valid() const { return control_ != nullptr; }

    // Waits for the task's end: its value, or how it failed. Aborting the joining task stops only the wait.
    Task<TaskResult<Value>> join() {
        auto r = co_await done_.receive();
        if (!r) {
            co_return std::unexpected(TaskFailure{TaskFailureKind::Aborted, "task dropped"});
        }
        co_return std::move(*r);
    }

  private:
    std::shared_ptr<detail::TaskControl> control_;
    OneshotReceiver<TaskResult<Value>> done_;
};

template <class T> JoinHandle<T> spawn(Executor ex, Task<T> task) {
    using Value = typename detail::ValueBox<T>::type;
    auto control = std::make_shared<detail::TaskControl>(ex);
    auto [tx, rx] = oneshot<TaskResult<Value>>();
    asio::co_spawn(control->strand, detail::run_task<T>(control, std::move(tx), std::move(task)),
                   asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
    return JoinHandle<T>(control, std::move(rx));
}

namespace detail {
template <class F> using CallResult = typename std::invoke_result_t<F&>::value_type;

// Keeps a coroutine lambda alive in this frame while the coroutine it made runs: a lambda's captures live
// in the lambda object, which a plain `[&]() -> Task<> {...}()` destroys at the end of the statement.
template <class F> Task<CallResult<F>> call_owned(F f) {
    co_return co_await f();
}
} // namespace detail

// Spawns the coroutine that a callable (typically a lambda with captures) makes, keeping the callable alive.
template <class F>
requires std::is_invocable_v<F&> JoinHandle<detail::CallResult<F>> spawn(Executor ex, F f) {
    return spawn(ex, detail::call_owned(std::move(f)));
}

// A task handle that aborts its task when it goes out of scope: children that must not outlive their owner.
template <class T> class ScopedTask {
  public:
    ScopedTask() = default;
    explicit ScopedTask(JoinHandle<T> handle) : handle_(std::move(handle)) {}
    ScopedTask(ScopedTask&&) noexcept = default;
    ScopedTask& operator=(ScopedTask&& other) noexcept {
        if (this != &other) {
            handle_.abort();
            handle_ = std::move(other.handle_);
        }
        return *this;
    }
    ~ScopedTask() { handle_.abort(); }
    JoinHandle<T>& handle() { return handle_; }

  private:
    JoinHandle<T> handle_;
};

// Runs a task on the runtime and blocks the calling (non-runtime) thread until it ends.
template <class T> TaskResult<typename detail::ValueBox<T>::type> block_on(Executor ex, Task<T> task) {
    using Value = typename detail::ValueBox<T>::type;
    auto handle = spawn(ex, std::move(task));
    std::promise<TaskResult<Value>> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        ex, [&handle, &promise]() -> Task<void> { promise.set_value(co_await handle.join()); },
        asio::detached);
    return future.get();
}

template <class F>
requires std::is_invocable_v<F&> TaskResult<typename detail::ValueBox<detail::CallResult<F>>::type>
block_on(Executor ex, F f) {
    return block_on(ex, detail::call_owned(std::move(f)));
}

// ---------------------------------------------------------------------------------------------------------
// Blocking work: runs on the blocking pool and is awaited. The job owns what it captured and may outlive an
// aborted caller; an exception escaping it comes back as its text.

template <class F>
using BlockingResult = std::expected<typename detail::ValueBox<std::invoke_result_t<F&>>::type, std::string>;

template <class F> Task<BlockingResult<F>> spawn_blocking(asio::thread_pool& pool, F job) {
    using R = std::invoke_result_t<F&>;
    using Result = BlockingResult<F>;
    auto [tx, rx] = oneshot<Result>();
    asio::post(pool, [job = std::move(job), tx = std::move(tx)]() mutable {
        Result result;
        try {
            if constexpr (std::is_void_v<R>) {
                job();
                result = Result(std::monostate{});
            } else {
                result = Result(job());
            }
        } catch (...) {
            result = std::unexpected(exception_text(std::current_exception()));
        }
        (void)tx.send(std::move(result));
    });
    auto r = co_await rx.receive();
    if (!r) {
        co_return std::unexpected(std::string("the blocking job was dropped before it ran"));
    }
    co_return std::move(*r);
}

template <class F> Task<BlockingResult<F>> spawn_blocking(F job) {
    return spawn_blocking(blocking_pool(), std::move(job));
}

// Races a task against the clock: its value, or nullopt when the time ran out first (the task is then
// aborted at its next suspension).
template <class T>
Task<std::optional<typename detail::ValueBox<T>::type>> with_timeout(Clock& clock, Duration limit,
                                                                     Task<T> task) {
    using namespace asio::experimental::awaitable_operators;
    auto winner = co_await (std::move(task) || clock.sleep(limit));
    if (winner.index() != 0) {
        co_return std::nullopt;
    }
    if constexpr (std::is_void_v<T>) {
        co_return std::monostate{};
    } else {
        co_return std::move(std::get<0>(winner));
    }
}

} // namespace tovrin_core::runtime
