#include "core/runtime/task.hpp"

#include "core/runtime/unwinding.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace tovrin_core::runtime {

Strand as_strand(const Executor& ex) {
    // target<T>() of this Asio version does not check the type: ask for the type first.
    if (ex.target_type() == typeid(Strand)) {
        return *ex.target<Strand>();
    }
    if (ex.target_type() == typeid(asio::strand<Executor>)) {
        throw std::logic_error("a strand of the runtime comes from as_strand or new_strand");
    }
    return new_strand(ex);
}

Strand new_strand(const Executor& ex) {
    const Executor io = io_executor(ex);
    if (io.target_type() == typeid(asio::io_context::executor_type)) {
        return asio::make_strand(*io.target<asio::io_context::executor_type>());
    }
    // The io_context's executor that keeps it running (asio's outstanding-work variant).
    using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
    if (io.target_type() == typeid(Tracked)) {
        return asio::make_strand(asio::query(*io.target<Tracked>(), asio::execution::context).get_executor());
    }
    throw std::logic_error("the runtime's executors are those of an io_context");
}

bool runs_here(const Executor& io) {
    return io.target_type() == typeid(asio::io_context::executor_type) &&
           io.target<asio::io_context::executor_type>()->running_in_this_thread();
}

Executor io_executor(Executor ex) {
    for (;;) {
        if (ex.target_type() == typeid(Strand)) {
            Executor inner = ex.target<Strand>()->get_inner_executor();
            ex = std::move(inner);
        } else if (ex.target_type() == typeid(asio::strand<Executor>)) {
            Executor inner = ex.target<asio::strand<Executor>>()->get_inner_executor();
            ex = std::move(inner);
        } else {
            return ex;
        }
    }
}

namespace detail {

namespace {
Unwinding& unwinding_of(TaskControl& control) {
    return asio::use_service<Unwinding>(
        asio::query(control.strand.get_inner_executor(), asio::execution::context));
}
} // namespace

void begin_unwinding(TaskControl& control) {
    // Counted before the phase says so, so that the task's end never takes out what is not in yet.
    auto& unwinding = unwinding_of(control);
    unwinding.add();
    int running = 0;
    if (!control.phase.compare_exchange_strong(running, 1)) {
        unwinding.remove();
    }
}

void end_task(TaskControl& control) {
    if (control.phase.exchange(2) == 1) {
        unwinding_of(control).remove();
    }
}

} // namespace detail

} // namespace tovrin_core::runtime
