// One-shot channel: one value from a sender to a receiver. The receiver's wait is cancellable; the sender
// learns whether its value was taken. The shared state keeps both ends valid whichever goes first.
#pragma once

#include "core/runtime/abort.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace tovrin_core::runtime {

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

    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }

  private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
    Waiter waiter_;
    bool sent_ = false;
    bool receiver_gone_ = false;
};

// Completes a stored handler on its own executor, never inline inside the caller's locks.
//
// From a thread that is not the runtime's (a blocking job's), the handler goes to the runtime's plain
// executor first, and from there to its own strand: that thread then holds no reference to the strand
// while it returns from the post. The woken task may end, and its runtime go, before it has returned, and a
// strand let go of after its runtime is gone touches freed memory.
template <class Handler, class... Args> void post_completion(Handler handler, Args... args) {
    Executor io;
    {
        const Executor own = asio::get_associated_executor(handler);
        io = io_executor(own);
        if (runs_here(io)) {
            asio::post(own, [h = std::move(handler), ... a = std::move(args)]() mutable {
                std::move(h)(std::move(a)...);
            });
            return;
        }
    }
    asio::post(io, [h = std::move(handler), ... a = std::move(args)]() mutable {
        const Executor own = asio::get_associated_executor(h);
        asio::post(own,
                   [h = std::move(h), ... a = std::move(a)]() mutable { std::move(h)(std::move(a)...); });
    });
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
        // Named first: see the note on g++ 12 in core/runtime/runtime.hpp.
        auto op = wait_op(std::move(state), asio::use_awaitable);
        auto result = co_await std::move(op);
        state_.reset();
        co_return result;
    }

    // The value when it has been sent already, without waiting.
    std::optional<T> try_receive() { return state_ ? state_->take() : std::nullopt; }

    // For the side of a race that usually loses: a cancelled wait ends with `cancelled` set instead of
    // throwing, since an exception thrown and rethrown through the race costs far more than the wait. The
    // caller tells an abort of its task from a lost race.
    struct Quiet {
        std::optional<T> value;
        bool cancelled = false;
    };
    Task<Quiet> receive_quietly() {
        auto state = state_;
        if (!state) {
            co_return Quiet{};
        }
        auto op = wait_op(std::move(state), asio::experimental::as_tuple(asio::use_awaitable));
        auto [ec, value] = co_await std::move(op);
        state_.reset();
        co_return Quiet{std::move(value), ec == asio::error::operation_aborted};
    }

  private:
    template <class Token> auto wait_op(std::shared_ptr<detail::OneshotState<T>> state, Token token) {
        return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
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
            token);
    }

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

} // namespace tovrin_core::runtime
