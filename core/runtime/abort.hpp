// The basics every piece of the runtime shares: the executor and task types, telling an abort from a
// failure, and the check that ends an aborted task at its next await.
//
// Aborting is not an error: an aborted coroutine ends at its next suspension point by unwinding (asio's
// operation_aborted), so its RAII guards undo what it had started. See core/runtime/runtime.hpp for the two
// g++ 12 coroutine traps every coroutine here must avoid.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <exception>
#include <string>

namespace tovrin_core::runtime {

using Executor = asio::any_io_executor;
template <class T = void> using Task = asio::awaitable<T>;

// The executor under any strands: I/O objects built on it (HTTP clients) are not serialised with the tasks
// of the strand that built them.
[[nodiscard]] Executor io_executor(Executor ex);
// Whether the calling thread is one of the runtime's threads that run `io` (an executor under no strand).
[[nodiscard]] bool runs_here(const Executor& io);

// Whether an exception is the unwinding of an aborted task rather than a failure.
[[nodiscard]] bool is_abort(const std::exception_ptr& e);
[[nodiscard]] std::string exception_text(const std::exception_ptr& e);

// Throws the abort exception when the current task has been aborted.
Task<void> check_abort();

} // namespace tovrin_core::runtime
