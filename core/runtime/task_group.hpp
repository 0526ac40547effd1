// A task group: the one way the content code fans out. The owner `spawn`s children, at most `limit` of them
// running at once (the rest wait in spawn order), and takes their results in the order they finish
// (`next`, `join`, `join_until_error`). Dropping or aborting the group aborts every child still running and
// starts no more; so aborting the owner's task, which unwinds its group, aborts the children too.
//
// Executors: every child of a group runs on one strand, the strand of the executor the group was built
// with; built from the owner's own executor (`co_await asio::this_coro::executor`), that is the owner's
// strand. Children of one group therefore interleave at their awaits but never run in parallel, with each
// other or with their owner ("concurrent but never in parallel"); work that must run in parallel goes to
// the blocking worker threads, and I/O objects are built on `io_executor(...)`.
//
// `spawn` never runs a child inline: children start running when their owner next waits, so an owner that
// spawns a batch without waiting in between starts all of it (within the limit) before any child ends.
//
// A child that ends with an exception (an escaping failure, not an abort) fails the whole group: no more
// children start, the others are aborted and the owner's await throws `ChildFailed` with the exception's
// text. A child whose value is an error (a `std::expected` without a value) also stops the group from
// starting more children; the owner decides what happens to those still running (`join_until_error`
// aborts them).
#pragma once

#include "core/runtime/oneshot.hpp"
#include "core/runtime/task.hpp"

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovrin_core::runtime {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Thrown to a group's owner when one of its children failed with an exception.
class ChildFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace detail {

template <class T> struct GroupState {
    using Value = typename ValueBox<T>::type;

    std::mutex mutex;
    Strand strand;
    std::size_t limit = kNoLimit;
    std::size_t running = 0;
    bool aborted = false;
    bool stopped = false; // a child failed or gave an error: no more children start
    std::deque<Task<T>> queued;
    std::vector<JoinHandle<void>> handles;
    std::deque<TaskResult<Value>> finished; // in finishing order, not yet taken
    std::optional<OneshotSender<bool>> waker;

    GroupState(const Executor& ex, std::size_t lim)
        : strand(as_strand(ex)), limit(std::max<std::size_t>(lim, 1)) {}
};

template <class T> Task<void> group_child(std::shared_ptr<GroupState<T>> state, Task<T> task);

// Whether a child's end stops the group from starting more children: a failure, or an error value.
template <class V> bool ends_starts(const TaskResult<V>& result) {
    if (!result) {
        return true;
    }
    if constexpr (requires { result->has_value(); }) {
        return !result->has_value();
    } else {
        return false;
    }
}

// Starts queued children while the limit allows. Called with the state's lock held; gives back what must
// be spawned once the lock is released.
template <class T> std::vector<Task<T>> take_startable(GroupState<T>& state) {
    std::vector<Task<T>> start;
    while (!state.aborted && !state.stopped && !state.queued.empty() && state.running < state.limit) {
        start.push_back(std::move(state.queued.front()));
        state.queued.pop_front();
        ++state.running;
    }
    return start;
}

template <class T>
void start_children(const std::shared_ptr<GroupState<T>>& state, std::vector<Task<T>> start) {
    for (auto& task : start) {
        auto handle = runtime::spawn(state->strand, group_child<T>(state, std::move(task)));
        std::lock_guard lock(state->mutex);
        std::erase_if(state->handles, [](const JoinHandle<void>& h) { return h.is_finished(); });
        if (state->aborted) {
            handle.abort();
        }
        state->handles.push_back(std::move(handle));
    }
}

template <class T>
void settle_child(const std::shared_ptr<GroupState<T>>& state,
                  std::optional<TaskResult<typename GroupState<T>::Value>> result) {
    std::optional<OneshotSender<bool>> waker;
    std::vector<Task<T>> start;
    {
        std::lock_guard lock(state->mutex);
        --state->running;
        if (result && !state->aborted) {
            state->stopped = state->stopped || ends_starts(*result);
            state->finished.push_back(std::move(*result));
        }
        start = take_startable(*state);
        waker = std::move(state->waker);
        state->waker.reset();
    }
    if (waker) {
        (void)waker->send(true);
    }
    start_children(state, std::move(start));
}

// Runs one child and hands its end to the group; an abort of the group leaves no result behind.
template <class T> Task<void> group_child(std::shared_ptr<GroupState<T>> state, Task<T> task) {
    using Value = typename GroupState<T>::Value;
    std::optional<TaskResult<Value>> result;
    try {
        // Never inline in the owner's `spawn`: a child starts once the owner waits (or yields).
        co_await check_abort();
        auto boxed = await_boxed(std::move(task));
        result.emplace(co_await std::move(boxed));
    } catch (...) {
        auto e = std::current_exception();
        bool aborted = false;
        {
            std::lock_guard lock(state->mutex);
            aborted = state->aborted;
        }
        if (!aborted || !is_abort(e)) {
            result.emplace(std::unexpected(TaskFailure{TaskFailureKind::Failed, exception_text(e)}));
        }
    }
    settle_child(state, std::move(result));
}

template <class U> struct Collected { using type = std::vector<U>; };
template <> struct Collected<void> { using type = void; };

} // namespace detail

template <class T = void> class TaskGroup {
  public:
    using Value = typename detail::ValueBox<T>::type;

    // Children run on `ex`'s strand (see the rule at the top of this file); at most `limit` at once (0 acts
    // as 1).
    explicit TaskGroup(const Executor& ex, std::size_t limit = kNoLimit)
        : state_(std::make_shared<detail::GroupState<T>>(ex, limit)) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { abort(); }

    void spawn(Task<T> child) {
        std::vector<Task<T>> start;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->aborted) {
                return;
            }
            state_->queued.push_back(std::move(child));
            start = detail::take_startable(*state_);
        }
        detail::start_children(state_, std::move(start));
    }

    // Spawns the coroutine a callable makes, keeping the callable (and its captures) alive while it runs.
    template <class F>
    requires std::is_invocable_v<F&>
    void spawn(F f) { spawn(detail::call_owned(std::move(f))); }

    // The next child's value in finishing order, or nullopt once every child that started has been taken
    // and none is left to start (or the group was aborted). Throws `ChildFailed` (after aborting the others)
    // when a child failed.
    Task<std::optional<Value>> next() {
        auto state = state_;
        for (;;) {
            OneshotReceiver<bool> wake(nullptr);
            std::optional<TaskResult<Value>> ready;
            {
                std::lock_guard lock(state->mutex);
                if (state->aborted) {
                    co_return std::nullopt;
                }
                if (!state->finished.empty()) {
                    ready.emplace(std::move(state->finished.front()));
                    state->finished.pop_front();
                } else if (state->running == 0 && (state->queued.empty() || state->stopped)) {
                    co_return std::nullopt;
                } else {
                    auto [tx, rx] = oneshot<bool>();
                    state->waker.emplace(std::move(tx));
                    wake = std::move(rx);
                }
            }
            if (ready) {
                if (!*ready) {
                    abort();
                    throw ChildFailed(ready->error().message);
                }
                co_return std::move(**ready);
            }
            auto woken = wake.receive();
            (void)co_await std::move(woken);
        }
    }

    // Every child's value in finishing order, once all have ended.
    Task<std::vector<Value>> join() {
        std::vector<Value> out;
        for (;;) {
            auto step = next();
            auto value = co_await std::move(step);
            if (!value) {
                co_return out;
            }
            out.push_back(std::move(*value));
        }
    }

    // Aborts the running children and drops the waiting ones; safe to call more than once.
    void abort() {
        std::vector<JoinHandle<void>> handles;
        std::deque<Task<T>> dropped;
        std::optional<OneshotSender<bool>> waker;
        {
            std::lock_guard lock(state_->mutex);
            state_->aborted = true;
            handles = std::move(state_->handles);
            state_->handles.clear();
            dropped = std::move(state_->queued);
            state_->queued.clear();
            waker = std::move(state_->waker);
            state_->waker.reset();
        }
        for (const auto& handle : handles) {
            handle.abort();
        }
        if (waker) {
            (void)waker->send(true);
        }
    }

  private:
    std::shared_ptr<detail::GroupState<T>> state_;
};

// For children that give a `std::expected<U, E>`: every U in finishing order, or the first E; the first E
// aborts the children still running and starts no more.
template <class U, class E>
Task<std::expected<typename detail::Collected<U>::type, E>>
join_until_error(TaskGroup<std::expected<U, E>>& group) {
    typename std::conditional_t<std::is_void_v<U>, std::monostate, std::vector<U>> values;
    for (;;) {
        auto step = group.next();
        auto result = co_await std::move(step);
        if (!result) {
            break;
        }
        if (!*result) {
            group.abort();
            co_return std::unexpected(std::move(result->error()));
        }
        if constexpr (!std::is_void_v<U>) {
            values.push_back(std::move(**result));
        }
    }
    if constexpr (std::is_void_v<U>) {
        co_return std::expected<void, E>{};
    } else {
        co_return values;
    }
}

} // namespace tovrin_core::runtime
