// Blocking work: runs on the blocking worker threads and is awaited. The job owns what it captured and may
// outlive an aborted caller; an exception escaping it comes back as its text.
#pragma once

#include "core/runtime/oneshot.hpp"
#include "core/runtime/pool.hpp"
#include "core/runtime/task.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace tovrin_core::runtime {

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

} // namespace tovrin_core::runtime
