// An HTTP proxy for tests on 127.0.0.1 that answers every CONNECT by tunnelling to one local port (a test
// server), whatever host was asked for, and records the hosts asked for. Programs that only reach servers
// through names and proxies (a web view) get to the local servers through it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovrin_test {

class ConnectProxy {
  public:
    explicit ConnectProxy(std::uint16_t target_port);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:PORT"
    [[nodiscard]] std::string url() const;
    // The "host:port" of every CONNECT, in order.
    [[nodiscard]] std::vector<std::string> requested() const;

  private:
    void accept();

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t target_port_;
    mutable std::mutex mutex_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

} // namespace tovrin_test
