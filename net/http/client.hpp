// The HTTP client of the network layer, over libcurl. One `HttpClient` is one connection pool: a curl multi
// handle driven by the async runtime through its socket and timer callbacks on a strand of its own, so a
// waiting request holds no thread. Copies of an `HttpClient` share the pool; it lives until the last copy and
// the last transfer are gone.
//
//   auto client = ClientBuilder().user_agent(ua).build(runtime.executor(), services);
//   auto request = client->get("https://host/path").header("X-A", "b");   // errors are kept in the request
//   MySink sink;                                                           // sees the head, then the body
//   auto head = co_await client->perform(std::move(request), sink);
//
// What every client does: certificate and host name checks stay on; only http and https, also for
// redirects; no Accept-Encoding and no content decoding (a body arrives exactly as sent); the connect-to
// entries and the extra CA of the network settings apply; proxies come from the usual environment
// variables; a request other than GET or HEAD goes out on a fresh connection, so the transport never sends
// it twice. Aborting the awaiting task takes the transfer out of the multi handle at once. A request that
// waits for a free connection (under `max_host_connections`) is not timed until it has one.
#pragma once

#include "core/runtime/runtime.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "net/http/url.hpp"
#include "net/net_error.hpp"
#include "net/services/services.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_net::http {

using tovrin_core::runtime::Executor;
using tovrin_core::runtime::Task;

struct ClientSettings {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{10000};
    // The longest wait for the answer's head after sending, and between two reads of its body; there is no
    // limit on a whole transfer.
    std::chrono::milliseconds read_timeout{30000};
    // Idle connections kept open for reuse; nothing means curl's default.
    std::optional<std::size_t> max_idle_connections;
    // Connections open to one host at a time; further requests to it wait for a free one (or share one
    // over HTTP/2). Nothing means no limit.
    std::optional<std::size_t> max_host_connections;
    std::chrono::seconds idle_lifetime{90};
    long max_redirects = 10;
    bool cookie_store = false;
};

class HttpClient;

class ClientBuilder {
  public:
    ClientBuilder& user_agent(std::string value);
    ClientBuilder& connect_timeout(std::chrono::milliseconds value);
    ClientBuilder& read_timeout(std::chrono::milliseconds value);
    ClientBuilder& max_idle_connections(std::size_t value);
    ClientBuilder& max_host_connections(std::size_t value);
    ClientBuilder& idle_lifetime(std::chrono::seconds value);
    ClientBuilder& max_redirects(long value);
    ClientBuilder& cookie_store(bool value);

    [[nodiscard]] const ClientSettings& settings() const { return settings_; }

    // The client, driven on a strand of `ex` (the runtime's executor) with the network settings of
    // `services`, or why it cannot be built (the extra CA file cannot be read, curl cannot start).
    [[nodiscard]] std::expected<std::shared_ptr<HttpClient>, RequestError>
    build(Executor ex, const services::Services& services) const;

  private:
    ClientSettings settings_;
};

// The game client's own user agent, sent on every request to the portal and the content servers.
inline constexpr std::string_view kGameUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/538.1 (KHTML, like Gecko) DROThinClient/1.131.0.0 "
    "Safari/538.1";

// The builder with the game client's user agent (replacing any earlier one).
[[nodiscard]] ClientBuilder game_headers(ClientBuilder builder);

namespace detail {
class ClientCore;
}

class HttpClient : public std::enable_shared_from_this<HttpClient> {
  public:
    explicit HttpClient(std::shared_ptr<detail::ClientCore> core);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    [[nodiscard]] RequestBuilder get(std::string_view url) const;
    [[nodiscard]] RequestBuilder get(const Url& url) const;
    [[nodiscard]] RequestBuilder post(std::string_view url) const;
    [[nodiscard]] RequestBuilder request(std::string_view method, std::string_view url) const;

    // Sends the request and feeds the answer to the sink. A transport failure (connection, TLS, time-out,
    // too many redirects, a body that breaks off) is the RequestError; any status is a Transfer.
    Task<std::expected<Transfer, RequestError>> perform(RequestBuilder request, BodySink& sink) const;

    [[nodiscard]] const ClientSettings& settings() const;
    // Transfers in the multi handle now (for tests and diagnostics).
    [[nodiscard]] std::size_t active_transfers() const;

  private:
    std::shared_ptr<detail::ClientCore> core_;
};

using ClientHandle = std::shared_ptr<HttpClient>;

} // namespace tovrin_net::http
