// A stand-in game server for the ping tests: a UDP socket on a loopback address (127.0.0.x) that records
// every datagram it receives and answers each with one datagram starting with a chosen byte, or stays
// silent. It runs on a thread of its own and stops when destroyed.
//
//   tovrin_test::UdpResponder server("127.0.0.7", 0x06);
//   ... probe_udp(server.endpoint(), services) ...
//   server.received();   // every datagram, in order
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovrin_test {

class UdpResponder {
  public:
    // `answer`: the first byte of every answer; none: never answers.
    UdpResponder(const std::string& address, std::optional<std::uint8_t> answer);
    ~UdpResponder();
    UdpResponder(const UdpResponder&) = delete;
    UdpResponder& operator=(const UdpResponder&) = delete;

    [[nodiscard]] asio::ip::udp::endpoint endpoint() const { return endpoint_; }
    // "address:port"
    [[nodiscard]] std::string address_text() const;
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> received() const;

  private:
    void receive();

    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint endpoint_;
    asio::ip::udp::endpoint sender_;
    std::optional<std::uint8_t> answer_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(2048);
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> received_;
    std::thread thread_;
};

} // namespace tovrin_test
