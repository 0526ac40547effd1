// Tasks and their handles. A task is a coroutine spawned on a strand with a cancellation slot; its handle
// aborts it. Every awaitable of the runtime is itself a coroutine, so awaiting one after an abort throws at
// once even when the abort arrived while no operation was pending.
//
// A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame: spawn the lambda
// itself (spawn(ex, [&] () -> Task<> {...})), which keeps it alive, rather than the task it returns.
#pragma once

#include "core/runtime/abort.hpp"
#include "core/runtime/oneshot.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include <atomic>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovrin_core::runtime {

// The runtime's strands sit directly on its io_context's executor: small enough for an `Executor` to hold
// without an allocation, which a strand of an `Executor` is not (and every post through such an executor
// would allocate).
using Strand = asio::strand<asio::io_context::executor_type>;

// `ex` itself when it is a strand, else a new strand on it: a task spawned on a strand shares it. Throws
// `std::logic_error` for an executor of no io_context, or a strand not made here.
[[nodiscard]] Strand as_strand(const Executor& ex);
// A new strand on the io_context under `ex`, never `ex`'s own.
[[nodiscard]] Strand new_strand(const Executor& ex);

enum class TaskFailureKind { Aborted, Failed };

struct TaskFailure {
    TaskFailureKind kind;
    std::string message; // the escaping exception's text for Failed
};

template <class T> using TaskResult = std::expected<T, TaskFailure>;

namespace detail {

struct TaskControl {
    explicit TaskControl(const Executor& ex) : strand(as_strand(ex)) {}
    Strand strand;
    asio::cancellation_signal signal; // touched only on the strand
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};
    // 0 while running unaborted, 1 once counted among the aborted tasks still unwinding, 2 once ended.
    std::atomic<int> phase{0};
};

// Counts an aborted task as unwinding on its runtime until it ends (unwinding.hpp); once only, and not
// after it ended.
void begin_unwinding(TaskControl& control);
// The task's end: takes it out of that count when it was in it.
void end_task(TaskControl& control);

template <class T> struct ValueBox { using type = T; };
template <> struct ValueBox<void> { using type = std::monostate; };

// Awaits a task and gives its value boxed (a void task's as std::monostate).
template <class T> Task<typename ValueBox<T>::type> await_boxed(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(task);
    }
}

template <class T>
Task<void> run_task(std::shared_ptr<TaskControl> control,
                    OneshotSender<TaskResult<typename ValueBox<T>::type>> done, Task<T> task) {
    using Value = typename ValueBox<T>::type;
    std::optional<TaskResult<Value>> result;
    try {
        if (control->abort_requested.load()) {
            throw asio::system_error(asio::error::operation_aborted);
        }
        auto boxed = await_boxed(std::move(task));
        result.emplace(co_await std::move(boxed));
    } catch (...) {
        auto e = std::current_exception();
        if (control->abort_requested.load() && is_abort(e)) {
            result.emplace(std::unexpected(TaskFailure{TaskFailureKind::Aborted, "task aborted"}));
        } else {
            result.emplace(std::unexpected(TaskFailure{TaskFailureKind::Failed, exception_text(e)}));
        }
    }
    control->finished.store(true);
    end_task(*control);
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
        detail::begin_unwinding(*control_);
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

} // namespace tovrin_core::runtime
