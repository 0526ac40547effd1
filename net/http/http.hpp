// The launcher's HTTP clients and the fetches built on them (module tovrin_net::http):
// - content-server clients (eight per mirror in a `ClientPool`, tuned for many large parallel downloads) and
//   `fetch_cdn_file`: one GET of a content path, read whole, capped at kSizeCap bytes, checked against its
//   MD5, counted into a shared byte counter (an attempt that fails takes its bytes back), retried with
//   exponential back-off;
// - the portal client (`PortalClient`, with a cookie store of its own), `portal_get_text` (any 2xx, the body
//   decoded by its declared charset, the URL that answered after redirects, GETs retried with a linear
//   back-off) and `fetch_portal_file`.
// Every request carries the game client's user agent. Waits go through a Clock (core/runtime.hpp).
#pragma once

#include "core/env/env.hpp"
#include "core/portal/portal.hpp"
#include "core/runtime/runtime.hpp"
#include "net/http/charset.hpp"
#include "net/http/client.hpp"
#include "net/net_error.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::http {

using tovrin_core::env::Environment;
using tovrin_core::portal::Lang;
using tovrin_core::runtime::Clock;

// The game client's own user agent, sent on every request to the portal and the content servers.
inline constexpr std::string_view kGameUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/538.1 (KHTML, like Gecko) DROThinClient/1.131.0.0 "
    "Safari/538.1";

// Clients per mirror.
inline constexpr std::size_t kPoolClients = 8;
// The most an announced body length makes a content-server fetch reserve up front.
inline constexpr std::size_t kReserveCap = 67108864;
// The most a portal answer may hold.
inline constexpr std::uint64_t kPortalBodyCap = kSizeCap;

// The builder with the game client's user agent (replacing any earlier one).
[[nodiscard]] ClientBuilder game_headers(ClientBuilder builder);

// The settings of a content-server client: `parallel` is the downloads in flight per mirror.
[[nodiscard]] ClientBuilder cdn_client_builder(std::size_t parallel);
[[nodiscard]] std::expected<ClientHandle, RequestError> build_cdn_client(Executor ex, std::size_t parallel);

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

// Eight content-server clients, or NetError::Request {url = host} with the first build error.
[[nodiscard]] std::expected<ClientPool, NetError> build_client_pool(Executor ex, std::string_view host,
                                                                    std::size_t parallel);

// A mirror: its base URL "https://" + host + "/" and its clients.
struct CdnEndpoint {
    Url base;
    ClientPool pool;
};

// A pool for the host with the base "https://" + host + "/"; an invalid host is NetError::Unexpected
// "invalid CDN host " + host.
[[nodiscard]] std::expected<std::shared_ptr<CdnEndpoint>, NetError>
build_cdn_endpoint(Executor ex, std::string_view host, std::size_t parallel);

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// GETs `path` (relative to the endpoint's base) and returns the body when its MD5 is `expected`. Retries
// transport failures, MD5 mismatches and the statuses 408, 429 and above 499, waiting 250 ms x 2^n after
// the n-th failed attempt, up to `attempts` attempts in all (at least one). A path that does not resolve,
// or resolves to another scheme, host or port than the base, is NetError::Unexpected "invalid CDN path " +
// path, with nothing sent.
Task<std::expected<std::string, NetError>> fetch_cdn_file(std::shared_ptr<const CdnEndpoint> endpoint,
                                                          std::string path, Md5Digest expected,
                                                          ByteCounter counter, std::uint32_t attempts,
                                                          std::shared_ptr<Clock> clock);

// The portal client of one session or preparation: the game's user agent, its own cookie store, up to 16
// redirects, the 30 s read time-out and no total time-out.
struct PortalClient {
    ClientHandle client;
    Lang lang;
    Environment env;
};

[[nodiscard]] ClientBuilder portal_client_builder();
// NetError::Request {url = "portal client"} when the client cannot be built.
[[nodiscard]] std::expected<PortalClient, NetError> build_portal_client(Executor ex, Environment env,
                                                                        Lang lang);

// A portal answer: the URL that answered after redirects, and its body as text.
struct PortalPage {
    Url url;
    std::string text;
};

// Sends a prepared request: any 2xx is a page, decoded by its charset. A GET is sent up to 4 times when it
// fails in a way worth repeating, waiting 750 ms x n after the n-th failure; any other method, or a streamed
// body, is sent once. A request that holds a build error is NetError::Request {url = "portal request"}; an
// answer over kPortalBodyCap bytes is NetError::TooLarge.
Task<std::expected<PortalPage, NetError>> portal_get_text(RequestBuilder request,
                                                          std::shared_ptr<Clock> clock);

// The text of "https://" + the environment's portal host + path, fetched as a GET by portal_get_text.
Task<std::expected<std::string, NetError>> fetch_portal_file(ClientHandle client, Environment env,
                                                             std::string path, std::shared_ptr<Clock> clock);

} // namespace tovrin_net::http
