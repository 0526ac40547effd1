#include "core/runtime/task.hpp"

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

} // namespace tovrin_core::runtime
