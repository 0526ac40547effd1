/*
 * Listens on each address that can be bound and runs all the accepting on one background thread.
 * Each completed accept closes its socket and queues the next, which keeps the io_context supplied
 * with work until the destructor stops it.
 */
#include "tools/world/port_listeners.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <thread>

namespace tovrin_tools::world {

struct PortListeners::Impl {
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
    std::thread thread;

    void accept(asio::ip::tcp::acceptor& acceptor) {
        // The handler keeps a reference to the acceptor, so the acceptor must stay at one heap
        // address; growing the vector moves only the pointers.
        acceptor.async_accept([this, &acceptor](std::error_code error, asio::ip::tcp::socket socket) {
            if (error == asio::error::operation_aborted) {
                return;
            }
            std::error_code ignored;
            socket.close(ignored);
            accept(acceptor);
        });
    }
};

PortListeners::PortListeners(const std::vector<std::string>& addresses, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
    using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    for (const auto& address : addresses) {
        std::error_code error;
        const auto ip = asio::ip::make_address(address, error);
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(impl_->io);
        if (!error) {
            (void)acceptor->open(asio::ip::tcp::v4(), error);
        }
        // The option has to be set before bind to have effect.
        if (!error) {
            (void)acceptor->set_option(ReusePort(true), error);
        }
        if (!error) {
            (void)acceptor->bind(asio::ip::tcp::endpoint(ip, port), error);
        }
        if (!error) {
            (void)acceptor->listen(asio::socket_base::max_listen_connections, error);
        }
        if (error) {
            continue;
        }
        impl_->accept(*acceptor);
        impl_->acceptors.push_back(std::move(acceptor));
        listening_.push_back(address);
    }
    // Started after the accepts are queued, because run returns at once when there is no work.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

PortListeners::~PortListeners() {
    // Stop makes run return so that join can finish; both must come before the members the thread
    // uses are destroyed.
    impl_->io.stop();
    impl_->thread.join();
}

} // namespace tovrin_tools::world
