// Racing a task against the clock.
#pragma once

#include "core/runtime/clock.hpp"
#include "core/runtime/task.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace tovrin_core::runtime {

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
