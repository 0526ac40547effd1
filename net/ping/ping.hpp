// Server ping (module tovrin_net::ping): the round trip to each world of a world list. A world whose game
// server address is known (recorded when it was played) is measured exactly, by RakNet's offline ping over
// UDP to the game server; every other world is estimated by timing TCP connections to port 443 of its
// portal host, which stands in the same region. Every probe makes three attempts of at most 1.5 s each and
// keeps the smallest round trip. Nothing fails: whatever cannot be measured has no time.
//
// Waits and instants come from the clock of the `Services` record, name lookups from its resolver.
#pragma once

#include "core/runtime/runtime.hpp"
#include "net/services/services.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::ping {

using tovrin_core::runtime::Duration;
using tovrin_core::runtime::Task;

inline constexpr std::size_t kMaxHosts = 64;
inline constexpr int kAttempts = 3;
inline constexpr std::chrono::milliseconds kAttemptWait{1500};
inline constexpr std::chrono::milliseconds kLookupWait{1500};
inline constexpr std::uint16_t kEstimatePort = 443;
inline constexpr std::size_t kDatagramSize = 64;

// RakNet's first open-connection request: 0x05, the offline-message magic, protocol 0xFF, zero padding.
[[nodiscard]] std::array<std::uint8_t, kDatagramSize> offline_ping_datagram();

// Whether a datagram answers the ping: its first byte is 0x06 (open connection reply 1) or 0x19
// (incompatible protocol version).
[[nodiscard]] bool is_answer(std::span<const std::uint8_t> datagram);

// A socket address literal: "a.b.c.d:port" or "[v6 address(%scope)]:port"; none for anything else (a host
// name, a missing port).
[[nodiscard]] std::optional<asio::ip::udp::endpoint> read_socket_address(std::string_view text);

// The smallest round trip of three offline pings to the game server, or none without any answer.
Task<std::optional<Duration>> probe_udp(asio::ip::udp::endpoint target, const services::Services& services);

// The smallest time of three TCP connections to the address, or none when none connected.
Task<std::optional<Duration>> probe_tcp(asio::ip::tcp::endpoint target, const services::Services& services);

// Whole milliseconds, fractions cut off, capped at the largest 32-bit value.
[[nodiscard]] std::optional<std::uint32_t> whole_ms(std::optional<Duration> time);

struct PingResult {
    std::string host;
    std::optional<std::uint32_t> ms;
    bool exact = false;

    friend bool operator==(const PingResult&, const PingResult&) = default;
};

// Measures the first 64 hosts: those with a usable game server address in `game_servers` (world host ->
// address text, exact keys) exactly, the others by estimate, both groups at the same time. The answer lists
// the exact group, then the estimated one, each in request order. An estimated host is looked up only when
// it is a plain host name under the game's domain; hosts with the same address share one measurement.
Task<std::vector<PingResult>> ping_servers(std::vector<std::string> hosts,
                                           std::map<std::string, std::string> game_servers,
                                           const services::Services& services);

} // namespace tovrin_net::ping
