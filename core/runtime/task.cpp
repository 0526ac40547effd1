#include "core/runtime/task.hpp"

#include "core/runtime/unwinding.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include <typeinfo>

namespace tovrin_core::runtime {

asio::strand<Executor> as_strand(const Executor& ex) {
    // target<T>() of this Asio version does not check the type: ask for the type first.
    if (ex.target_type() == typeid(asio::strand<Executor>)) {
        return *ex.target<asio::strand<Executor>>();
    }
    return asio::make_strand(ex);
}

Executor io_executor(Executor ex) {
    while (ex.target_type() == typeid(asio::strand<Executor>)) {
        Executor inner = ex.target<asio::strand<Executor>>()->get_inner_executor();
        ex = std::move(inner);
    }
    return ex;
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
