/*
 * Wires up the outside services the launcher uses and supplies two of them itself: host lookup and
 * the private-address test. A lookup first consults the configured addresses for the host and only
 * then hands a blocking system call to a worker thread, with the coroutine awaiting its result.
 * The network settings are shared by reference between the record and its resolver, while the
 * address test keeps its own copy of the one flag it needs.
 */
#include "net/services/services.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

namespace tovrin_net::services {

namespace rt = tovrin_core::runtime;

bool is_private_address(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        // The mask keeps the upper four bits of the second byte, which covers 172.16 to 172.31: 20
        // & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not.
        return (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) || b[0] == 10 || b[0] == 127 ||
               (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
               (b[0] == 192 && b[1] == 168);
    }
    const auto v6 = address.to_v6();
    return v6.is_unspecified() || v6.is_loopback();
}

PrivateCheck private_check(const tovrin_core::dev_network::NetworkConfig& network) {
    // Copied out so that the returned check does not refer to `network`; a later change of the
    // flag does not reach it.
    const bool allow_loopback = network.allow_loopback_mirrors;
    return [allow_loopback](const asio::ip::address& address) {
        if (address.is_loopback() && allow_loopback) {
            return false;
        }
        return is_private_address(address);
    };
}

namespace {

ResolveResult resolve_blocking(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        return std::unexpected(std::string(::gai_strerror(rc)));
    }
    // Takes over the list only after success, and frees it even if growing `out` throws.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
    std::vector<asio::ip::address> out;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type bytes{};
            // Both sides hold the address in network byte order, so the bytes are copied without
            // swapping.
            std::memcpy(bytes.data(), &sa->sin_addr, bytes.size());
            out.emplace_back(asio::ip::address_v4(bytes));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &sa->sin6_addr, bytes.size());
            // The scope id names the interface, which a link-local address needs to be reachable.
            out.emplace_back(asio::ip::address_v6(bytes, sa->sin6_scope_id));
        }
    }
    return out;
}

} // namespace

Resolver system_resolver(const tovrin_core::dev_network::NetworkConfig& network) {
    return [&network](std::string host, std::uint16_t port) -> rt::Task<ResolveResult> {
        if (const auto* replaced = network.resolved(host)) {
            std::vector<asio::ip::address> out;
            for (const auto& text : *replaced) {
                std::error_code ec;
                auto address = asio::ip::make_address(text, ec);
                // Text that is not an address is skipped; the system is not asked even if nothing
                // remains.
                if (!ec) {
                    out.push_back(address);
                }
            }
            co_return out;
        }
        // The job owns its inputs: a lookup that outlives the resolution's time limit finishes on its own.
        auto job = [host = std::move(host), port] { return resolve_blocking(host, port); };
        auto done = co_await rt::spawn_blocking(std::move(job));
        // This is a failure of the blocking job itself; a failed lookup travels inside `*done`.
        if (!done) {
            co_return std::unexpected(std::move(done.error()));
        }
        co_return std::move(*done);
    };
}

Services services_for(const tovrin_core::dev_network::NetworkConfig& network) {
    return Services{
        .clock = rt::system_clock(),
        .fs = &tovrin_core::fs::real_fs(),
        .resolve = system_resolver(network),
        .is_private = private_check(network),
        .network = &network,
        .processes = &tovrin_platform::system_processes(),
    };
}

const Services& system_services() {
    static const Services services = services_for(tovrin_core::dev_network::network_config());
    return services;
}

} // namespace tovrin_net::services
