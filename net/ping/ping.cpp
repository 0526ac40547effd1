/*
 * Times the round trip to a list of hosts in two ways and merges both into one result list.
 * ping_servers splits the hosts by whether a numeric server address can be read for them, starts a
 * UDP probe for each of those, then resolves the others and times TCP connections to each distinct
 * address. The probes run as tasks of one group and carry an index, so they may finish in any
 * order; the times are stored by that index after the join. Failures and expired waits become
 * empty optionals, while an abort is thrown so that a cancelled task unwinds.
 */
#include "net/ping/ping.hpp"

#include "net/http/url.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace tovrin_net::ping {

namespace rt = tovrin_core::runtime;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::array<std::uint8_t, 16> kOfflineMagic{0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                     0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

// An aborted task must still unwind: only the abort is thrown, every other error is a plain failure.
void rethrow_abort(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
        throw asio::system_error(ec);
    }
}

// Takes decimal digits only and must consume the whole text. "65535" is read, "65536" is out of
// range for from_chars and gives none, and "0" passes as port 0.
std::optional<std::uint16_t> read_port(std::string_view text) {
    std::uint16_t port = 0;
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return port;
}

// One datagram, or none on a receive failure.
Task<std::optional<std::size_t>> receive_one(udp::socket& socket,
                                             std::array<std::uint8_t, kDatagramSize>& buffer) {
    asio::error_code ec;
    // The error goes into ec instead of being thrown, so a failed receive can become none while an
    // abort still leaves as an exception. Socket and buffer are references and must outlive the
    // awaited task.
    auto receiving =
        socket.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t size = co_await std::move(receiving);
    rethrow_abort(ec);
    if (ec) {
        co_return std::nullopt;
    }
    co_return size;
}

// Each call opens its own socket, so every attempt times a new connection; the socket closes when
// the coroutine ends. A refused connection gives false, an abort throws.
Task<bool> connect_once(tcp::endpoint target) {
    tcp::socket socket(rt::io_executor(co_await asio::this_coro::executor));
    asio::error_code ec;
    auto connecting = socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(connecting);
    rethrow_abort(ec);
    co_return !ec;
}

// The floor of zero keeps a clock that stepped back from producing a negative round trip, which
// would win as the smallest.
Duration since(const services::Services& services, rt::TimePoint start) {
    return std::max(services.clock->now() - start, Duration::zero());
}

// The first time is taken as it is, later ones only when smaller: 40, 35 and 50 ms leave 35.
void keep_smallest(std::optional<Duration>& best, Duration time) {
    if (!best || time < *best) {
        best = time;
    }
}

// The host must be longer than the domain, which keeps the index of the byte before the domain
// from wrapping below zero. For "example.com" (11 bytes), "eu1.example.com" (15) has its dot at 15
// - 11 - 1 = 3 and passes; "myexample.com" has "y" at index 1 and fails.
bool under_game_domain(std::string_view host, std::string_view domain) {
    if (!http::is_valid_host(host) || host.size() <= domain.size()) {
        return false;
    }
    return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// An expired wait, a failed lookup and an empty address list all give none. Of several addresses
// only the first is used.
Task<std::optional<asio::ip::address>> look_up(std::string host, const services::Services& services) {
    auto resolving = services.resolve(std::move(host), kEstimatePort);
    auto timed = rt::with_timeout(*services.clock, kLookupWait, std::move(resolving));
    auto found = co_await std::move(timed);
    if (!found || !*found || (*found)->empty()) {
        co_return std::nullopt;
    }
    co_return (*found)->front();
}

} // namespace

std::array<std::uint8_t, kDatagramSize> offline_ping_datagram() {
    std::array<std::uint8_t, kDatagramSize> datagram{};
    datagram[0] = 0x05;
    // The 16 magic bytes fill positions 1 to 16, which puts the next byte at 17; positions 18 to
    // 63 keep the zeros of the initialization.
    std::ranges::copy(kOfflineMagic, datagram.begin() + 1);
    datagram[17] = 0xFF;
    return datagram;
}

bool is_answer(std::span<const std::uint8_t> datagram) {
    // A UDP datagram may have no bytes at all, so emptiness is tested before byte 0 is read.
    return !datagram.empty() && (datagram[0] == 0x06 || datagram[0] == 0x19);
}

std::optional<udp::endpoint> read_socket_address(std::string_view text) {
    asio::error_code ec;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // In "[::1]:5000" the "]:" is found at 4, so the address is the 3 bytes from 1 and the
        // port text starts at 6.
        const auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        const auto port = read_port(text.substr(close + 2));
        if (ec || !port) {
            return std::nullopt;
        }
        return udp::endpoint(address, *port);
    }
    // The text before the last colon must parse as IPv4, so an IPv6 address without brackets is
    // rejected here, as is a host name.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    const auto port = read_port(text.substr(colon + 1));
    if (ec || !port) {
        return std::nullopt;
    }
    return udp::endpoint(address, *port);
}

Task<std::optional<Duration>> probe_udp(udp::endpoint target, const services::Services& services) {
    udp::socket socket(rt::io_executor(co_await asio::this_coro::executor));
    asio::error_code ec;
    (void)socket.open(target.protocol(), ec);
    // Each setup step runs only when the one before it succeeded, so ec still holds the first
    // failure at the check below.
    if (!ec) {
        (void)socket.bind(udp::endpoint(target.protocol(), 0), ec);
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so async_send needs no address and
    // datagrams from other senders are not delivered.
    if (!ec) {
        (void)socket.connect(target, ec);
    }
    if (ec) {
        co_return std::nullopt;
    }
    const auto datagram = offline_ping_datagram();
    std::array<std::uint8_t, kDatagramSize> buffer{};
    std::optional<Duration> best;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto start = services.clock->now();
        asio::error_code send_ec;
        auto sending =
            socket.async_send(asio::buffer(datagram), asio::redirect_error(asio::use_awaitable, send_ec));
        co_await std::move(sending);
        rethrow_abort(send_ec);
        // A failed send uses up the attempt without waiting for an answer.
        if (send_ec) {
            continue;
        }
        auto receiving = receive_one(socket, buffer);
        auto timed = rt::with_timeout(*services.clock, kAttemptWait, std::move(receiving));
        const auto received = co_await std::move(timed);
        // Both layers must hold a value: the outer one is missing when the wait ran out, the inner
        // one when the receive failed. The span covers only the bytes just received, since the
        // rest of the buffer may be left from an earlier attempt.
        if (received && *received && is_answer(std::span(buffer.data(), **received))) {
            keep_smallest(best, since(services, start));
        }
    }
    co_return best;
}

Task<std::optional<Duration>> probe_tcp(tcp::endpoint target, const services::Services& services) {
    std::optional<Duration> best;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto start = services.clock->now();
        auto connecting = connect_once(target);
        auto timed = rt::with_timeout(*services.clock, kAttemptWait, std::move(connecting));
        // A connection that was refused or ran out of time adds nothing to the result, so only
        // completed handshakes are timed.
        if (const auto connected = co_await std::move(timed); connected && *connected) {
            keep_smallest(best, since(services, start));
        }
    }
    co_return best;
}

std::optional<std::uint32_t> whole_ms(std::optional<Duration> time) {
    if (!time) {
        return std::nullopt;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*time).count();
    // The clamp works on 64 bits before the narrowing cast, so a huge time becomes 4294967295
    // instead of wrapping to a small one. 1.999 ms gives 1.
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

Task<std::vector<PingResult>> ping_servers(std::vector<std::string> hosts,
                                           std::map<std::string, std::string> game_servers,
                                           const services::Services& services) {
    if (hosts.size() > kMaxHosts) {
        hosts.resize(kMaxHosts);
    }
    std::vector<std::pair<std::string, udp::endpoint>> exact;
    std::vector<std::string> estimated;
    for (auto& host : hosts) {
        const auto server = game_servers.find(host);
        if (server != game_servers.end()) {
            // The host is moved away only once its address has been read. An entry with unreadable
            // text therefore falls through with its host intact and is estimated.
            if (auto address = read_socket_address(server->second)) {
                exact.emplace_back(std::move(host), *address);
                continue;
            }
        }
        estimated.push_back(std::move(host));
    }

    // One group for both ways: the UDP probes run while the estimated hosts are looked up one by one.
    using Measured = std::pair<std::size_t, std::optional<Duration>>;
    rt::TaskGroup<Measured> group(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < exact.size(); ++i) {
        // The index names the slot in times that this probe fills. The services are captured by
        // reference and must outlive the join.
        group.spawn([&services, i, target = exact[i].second]() -> Task<Measured> {
            auto probe = probe_udp(target, services);
            co_return Measured{i, co_await std::move(probe)};
        });
    }

    std::vector<std::optional<asio::ip::address>> addresses;
    const std::string& domain = services.network->game_domain;
    for (const auto& host : estimated) {
        std::optional<asio::ip::address> address;
        if (under_game_domain(host, domain)) {
            auto lookup = look_up(host, services);
            address = co_await std::move(lookup);
        }
        // Added even when empty, so that addresses[k] keeps belonging to estimated[k].
        addresses.push_back(address);
    }
    std::vector<asio::ip::address> distinct;
    for (const auto& address : addresses) {
        if (address) {
            distinct.push_back(*address);
        }
    }
    // Sorting puts equal addresses side by side for unique and gives the order that lower_bound
    // needs further down.
    std::ranges::sort(distinct);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (std::size_t j = 0; j < distinct.size(); ++j) {
        group.spawn([&services, index = exact.size() + j,
                     target = tcp::endpoint(distinct[j], kEstimatePort)]() -> Task<Measured> {
            auto probe = probe_tcp(target, services);
            co_return Measured{index, co_await std::move(probe)};
        });
    }

    // Slots of exact hosts come first, then those of distinct addresses: with 2 exact hosts and 3
    // addresses, the TCP probes own slots 2 to 4.
    std::vector<std::optional<Duration>> times(exact.size() + distinct.size());
    auto joining = group.join();
    for (auto& [index, time] : co_await std::move(joining)) {
        times[index] = time;
    }

    std::vector<PingResult> results;
    results.reserve(exact.size() + estimated.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
        results.push_back({std::move(exact[i].first), whole_ms(times[i]), true});
    }
    for (std::size_t k = 0; k < estimated.size(); ++k) {
        std::optional<Duration> time;
        if (addresses[k]) {
            // Each address present was copied into distinct, so the search finds it and needs no
            // check for the end. Hosts that share an address read the same slot.
            const auto at = std::ranges::lower_bound(distinct, *addresses[k]) - distinct.begin();
            time = times[exact.size() + static_cast<std::size_t>(at)];
        }
        results.push_back({std::move(estimated[k]), whole_ms(time), false});
    }
    co_return results;
}

} // namespace tovrin_net::ping
