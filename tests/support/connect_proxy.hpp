// An HTTP proxy for tests on 127.0.0.1 that answers a CONNECT by tunnelling to a local port (a test server)
// and records the hosts asked for. Programs that only reach servers through names and proxies (a web view)
// get to the local servers through it. Either every CONNECT goes to one port, whatever host was asked for,
// or a route picks the port for each "host:port" and refuses the rest (403).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovrin_test {

class ConnectProxy {
  public:
    // The port on 127.0.0.1 that a CONNECT to `target` ("host:port") goes to; nothing refuses it.
    using Route = std::function<std::optional<std::uint16_t>(const std::string& target)>;

    explicit ConnectProxy(std::uint16_t target_port);
    explicit ConnectProxy(Route route);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:PORT"
    [[nodiscard]] std::string url() const;
    // The "host:port" of every CONNECT, in order, refused ones too.
    [[nodiscard]] std::vector<std::string> requested() const;

  private:
    void accept();

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    Route route_;
    mutable std::mutex mutex_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

} // namespace tovrin_test
