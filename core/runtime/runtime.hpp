// The async runtime, one include for all of it: an io_context run by a small pool of threads ("the async
// runtime", pool.hpp), a process-wide pool for blocking file work ("the blocking worker threads",
// blocking.hpp), tasks with handles that abort them (task.hpp), task groups for every fan-out
// (task_group.hpp), a one-shot channel (oneshot.hpp), an async mutex (async_mutex.hpp), the clock seam
// (clock.hpp) and races against it (timeout.hpp).
//
// Note on g++ 12: when an awaited operation ends with an exception (an abort, for one), the compiler may
// destroy a lambda written inside the co_await full-expression twice, freeing its captures while a blocking
// job still uses them. Inside coroutines, never write a lambda in a co_await expression: name it first
// (`auto job = [...] {...}; co_await spawn_blocking(std::move(job));`), and build the awaitable of an
// async_initiate into a named local before awaiting it. For the same reason no awaitable function takes a
// defaulted argument whose default builds an object (a context, a shared clock): pass it explicitly.
//
// A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame: spawn the lambda
// itself (spawn(ex, [&] () -> Task<> {...})), which keeps it alive, rather than the task it returns.
#pragma once

#include "core/runtime/abort.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/pool.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/task_group.hpp"
#include "core/runtime/timeout.hpp"
