/*
 * Runs an asio proxy on one background thread. accept() takes a connection, reads the request
 * head, asks the route for a port and starts two pump() loops, one for each direction. The
 * handlers hold the sockets by shared pointer, so a tunnel's connections close once its last
 * handler is gone. The list of requested targets is shared with the test's thread under the mutex.
 */
#include "tests/support/connect_proxy.hpp"

#include <asio/buffers_iterator.hpp>
#include <asio/connect.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <array>
#include <memory>
#include <sstream>

namespace tovrin_test {

namespace {

using asio::ip::tcp;

// Copies one direction until either side closes, then closes both.
void pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(asio::buffer(*buffer), [from, to, buffer](std::error_code ec, std::size_t n) {
        if (ec) {
            // The end of one direction is passed on as a half-close, so the other direction can
            // still deliver what remains.
            std::error_code ignored;
            to->shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        asio::async_write(*to, asio::buffer(buffer->data(), n), [from, to](std::error_code wec, std::size_t) {
            // The next read starts only after the whole write, which keeps the bytes in order and
            // holds back a fast sender.
            if (!wec) {
                pump(from, to);
            }
        });
    });
}

} // namespace

ConnectProxy::ConnectProxy(std::uint16_t target_port)
    : ConnectProxy([target_port](const std::string&) { return std::optional(target_port); }) {}

// Port 0 lets the system pick a free port, which url() reads back from the acceptor.
ConnectProxy::ConnectProxy(Route route)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), route_(std::move(route)) {
    // Queued before the thread starts, because run() returns at once when it finds no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

ConnectProxy::~ConnectProxy() {
    // Makes run() return even with tunnels open; the join then ensures that no handler is running
    // when the members are destroyed.
    io_.stop();
    thread_.join();
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::vector<std::string> ConnectProxy::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

void ConnectProxy::accept() {
    acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
        if (ec) {
            return;
        }
        // Accepts the next client first, so one that never finishes its head does not hold up the
        // others.
        accept();
        auto client = std::make_shared<tcp::socket>(std::move(socket));
        auto head = std::make_shared<asio::streambuf>();
        asio::async_read_until(
            *client, *head, "\r\n\r\n", [this, client, head](std::error_code rec, std::size_t head_size) {
                if (rec) {
                    return;
                }
                const std::string request(asio::buffers_begin(head->data()),
                                          asio::buffers_begin(head->data()) +
                                              static_cast<std::ptrdiff_t>(head_size));
                // The read may have gone past the blank line; head_size ends there, so what stays
                // in the buffer is tunnel data.
                head->consume(head_size);
                std::istringstream in(request);
                std::string method;
                std::string target;
                in >> method >> target;
                if (method != "CONNECT") {
                    asio::write(*client, asio::buffer(std::string("HTTP/1.1 405 Method Not Allowed\r\n\r\n")),
                                rec);
                    return;
                }
                {
                    // The lock ends before the route is called, so a route may itself call
                    // requested() without a deadlock.
                    std::lock_guard lock(mutex_);
                    requested_.push_back(target);
                }
                const auto port = route_(target);
                if (!port) {
                    asio::write(*client, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\n\r\n")), rec);
                    return;
                }
                auto server = std::make_shared<tcp::socket>(io_);
                server->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port), rec);
                if (rec) {
                    return;
                }
                asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                            rec);
                // Bytes the client sent after the head already belong to the tunnel.
                if (head->size() > 0) {
                    asio::write(*server, head->data(), rec);
                }
                pump(client, server);
                pump(server, client);
            });
    });
}

} // namespace tovrin_test
