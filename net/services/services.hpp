// The outside things the launcher depends on, in one record: the clock of every wait, the file system of
// every store, name resolution, the private-address check, the network settings and the system's
// processes. The application builds one with `system_services()` and keeps it for the whole run; tests build
// their own with a manual clock, a fault-injecting file system or a resolver that maps hosts to loopback
// addresses.
//
// Code takes the record by reference and never keeps a copy; the record must outlive every task and every
// blocking job that uses it (an aborted task's blocking steps may still run). No awaitable function takes a
// defaulted `Services` argument: g++ 12 may destroy a temporary of a co_await expression twice.
#pragma once

#include "core/dev_network/dev_network.hpp"
#include "core/fs/fs.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/process.hpp"

#include <asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovrin_net::services {

// The addresses of a host in the resolver's order, or why there are none.
using ResolveResult = std::expected<std::vector<asio::ip::address>, std::string>;
using Resolver =
    std::function<tovrin_core::runtime::Task<ResolveResult>(std::string host, std::uint16_t port)>;
using PrivateCheck = std::function<bool(const asio::ip::address&)>;

struct Services {
    std::shared_ptr<tovrin_core::runtime::Clock> clock;
    tovrin_core::fs::FileSystem* fs = nullptr;
    Resolver resolve;
    PrivateCheck is_private;
    // Stays valid for the record's whole life.
    const tovrin_core::dev_network::NetworkConfig* network = nullptr;
    tovrin_platform::Processes* processes = nullptr;
};

// IPv4 0.0.0.0, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 :: and ::1. Nothing else.
[[nodiscard]] bool is_private_address(const asio::ip::address& address);

// `is_private_address`, except that loopback addresses pass when `network` allows loopback mirrors (a
// local game world).
[[nodiscard]] PrivateCheck private_check(const tovrin_core::dev_network::NetworkConfig& network);

// The addresses `network` gives the host when it has some, else the system's resolver, run on the
// blocking worker threads.
[[nodiscard]] Resolver system_resolver(const tovrin_core::dev_network::NetworkConfig& network);

// The real clock, file system, resolver and processes with the given network settings, which must outlive
// the record.
[[nodiscard]] Services services_for(const tovrin_core::dev_network::NetworkConfig& network);

// The real clock, file system and resolver with the process's network settings as they were at the first
// call (tests build their own record instead of installing settings later).
[[nodiscard]] const Services& system_services();

} // namespace tovrin_net::services
