// Content-server fetches (module tovrin_net::http): the client of a mirror (one per mirror in a `ClientPool`,
// tuned for many large parallel downloads) and `fetch_cdn_file`: one GET of a content path, read whole,
// capped at kSizeCap bytes, checked against its MD5 (a large body once whole, on a blocking thread),
// counted into a shared byte counter (an attempt that fails or is aborted takes its bytes back), retried
// with exponential back-off. `fetch_cdn_file_into` streams the body into a target as it arrives instead.
// Waits go through the clock of the `Services` record.
#pragma once

#include "net/http/client.hpp"
#include "net/net_error.hpp"
#include "net/services/services.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::http {

// Clients per mirror. One client is one connection cache: every request to a mirror shares it, so the
// connections to a mirror never outnumber the downloads asked for, whatever else (tables, probes, the
// duplicates of stragglers) goes to it at the same time.
inline constexpr std::size_t kPoolClients = 1;

// The settings of a content-server client: `parallel` is the downloads in flight per mirror, and also the
// most connections the client opens to it and keeps idle.
[[nodiscard]] ClientBuilder cdn_client_builder(std::size_t parallel);
[[nodiscard]] std::expected<ClientHandle, RequestError> build_cdn_client(Executor ex, std::size_t parallel,
                                                                         const services::Services& services);

// The clients of one mirror, used in turn.
struct ClientPool {
    std::vector<ClientHandle> clients;
    mutable std::atomic<std::uint64_t> next{0}; // advanced by fetches through a shared const endpoint

    ClientPool() = default;
    explicit ClientPool(std::vector<ClientHandle> c) : clients(std::move(c)) {}
    ClientPool(ClientPool&& other) noexcept : clients(std::move(other.clients)), next(other.next.load()) {}
    ClientPool& operator=(ClientPool&& other) noexcept {
        clients = std::move(other.clients);
        next.store(other.next.load());
        return *this;
    }
};

// The content-server clients of a mirror, or NetError::Request {url = host} with the first build error.
[[nodiscard]] std::expected<ClientPool, NetError> build_client_pool(Executor ex, std::string_view host,
                                                                    std::size_t parallel,
                                                                    const services::Services& services);

namespace detail {
struct BodyBatches;
}

// A mirror: its base URL "https://" + host + "/", its clients, and the batches in which the ends of the
// bodies fetched into targets are hashed side by side (without them, each body ends alone).
struct CdnEndpoint {
    Url base;
    ClientPool pool;
    std::shared_ptr<detail::BodyBatches> batches;
};

// A pool for the host with the base "https://" + host + "/"; an invalid host is NetError::Unexpected
// "invalid CDN host " + host.
[[nodiscard]] std::expected<std::shared_ptr<CdnEndpoint>, NetError>
build_cdn_endpoint(Executor ex, std::string_view host, std::size_t parallel,
                   const services::Services& services);

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// GETs `path` (relative to the endpoint's base) and returns the body when its MD5 is `expected`. Retries
// transport failures, MD5 mismatches and the statuses 408, 429 and above 499, waiting 250 ms x 2^n after
// the n-th failed attempt, up to `attempts` attempts in all (at least one). A path that does not resolve,
// or resolves to another scheme, host or port than the base, is NetError::Unexpected "invalid CDN path " +
// path, with nothing sent.
Task<std::expected<std::string, NetError>> fetch_cdn_file(std::shared_ptr<const CdnEndpoint> endpoint,
                                                          std::string path, Md5Digest expected,
                                                          ByteCounter counter, std::uint32_t attempts,
                                                          const services::Services& services);

// Where `fetch_cdn_file_into` streams a large body: a new target for each attempt, made before the first
// piece is written. It gets the body's pieces in order, one call at a time, on a blocking worker thread,
// then `finish` once the whole body has arrived with the expected MD5. Destroyed without a finish (the
// attempt failed, the MD5 did not match, or a write failed), it drops what it has written.
class BodyTarget {
  public:
    virtual ~BodyTarget() = default;
    [[nodiscard]] virtual std::expected<void, NetError> write(std::string_view piece) = 0;
    [[nodiscard]] virtual std::expected<void, NetError> finish() = 0;
};
using BodyTargetMaker = std::function<std::expected<std::unique_ptr<BodyTarget>, NetError>()>;

// `fetch_cdn_file` for a body that goes into a target instead of memory: the body is hashed as it arrives
// and handed on to a new target for each attempt; the result is the body's length. A target's failure ends
// the fetch with its error, unless the body's MD5 did not match, which wins and is retried like any
// mismatch.
Task<std::expected<std::uint64_t, NetError>> fetch_cdn_file_into(std::shared_ptr<const CdnEndpoint> endpoint,
                                                                 std::string path, Md5Digest expected,
                                                                 ByteCounter counter, std::uint32_t attempts,
                                                                 const services::Services& services,
                                                                 BodyTargetMaker target);

} // namespace tovrin_net::http
