// The HTTP client of the network layer, over libcurl. One `HttpClient` is one connection pool: a curl multi
// handle driven by the async runtime through its socket and timer callbacks on a strand of its own, so a
// waiting request holds no thread. Copies of an `HttpClient` share the pool; it lives until the last copy and
// the last transfer are gone.
//
//   auto client = ClientBuilder().user_agent(ua).build(runtime.executor());
//   auto request = client->get("https://host/path").header("X-A", "b");   // errors are kept in the request
//   MySink sink;                                                           // sees the head, then the body
//   auto head = co_await client->perform(std::move(request), sink);
//
// What every client does: certificate and host name checks stay on; only http and https, also for
// redirects; no Accept-Encoding and no content decoding (a body arrives exactly as sent); the connect-to
// entries and the extra CA of the network overrides (core/dev_network.hpp) apply; proxies come from the
// usual environment variables. Aborting the awaiting task takes the transfer out of the multi handle at once.
#pragma once

#include "core/runtime/runtime.hpp"
#include "net/net_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin_net::http {

using tovrin_core::runtime::Executor;
using tovrin_core::runtime::Task;

using Headers = std::vector<std::pair<std::string, std::string>>;

// ------------------------------------------------------------------------------------------------------- URL

// An absolute http or https URL in curl's normalised form (lower-case scheme and host, dot segments removed).
class Url {
  public:
    // The URL, or why it is not one.
    [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view text);

    // The reference resolved against this URL as a base (RFC 3986), or why it does not resolve.
    [[nodiscard]] std::expected<Url, std::string> join(std::string_view reference) const;

    [[nodiscard]] const std::string& str() const { return text_; }
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    [[nodiscard]] const std::string& host() const { return host_; }
    // The port as written, or the scheme's default.
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const std::string& query() const { return query_; } // without "?", empty when none

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

  private:
    std::string text_, scheme_, host_, path_, query_;
    std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------------------------- requests

// A request body given in pieces: each call returns the next piece, an empty text at the end. It runs on the
// client's strand. Such a body can be sent only once.
using BodyStream = std::function<std::string()>;

struct Request {
    std::string method = "GET";
    std::string url; // checked absolute http(s) URL
    Headers headers;
    std::optional<std::string> body;
    std::shared_ptr<BodyStream> stream; // a streamed body, instead of `body`
};

class HttpClient;

// A request being prepared. Invalid input (a malformed URL, a header name or value that cannot be sent) is
// kept as the request's error and reported when it is sent; nothing is sent then.
class RequestBuilder {
  public:
    RequestBuilder(std::shared_ptr<const HttpClient> client, std::string_view method, std::string_view url);

    // A header value holding CR, LF or NUL, or a name that is not an HTTP token, makes the request an error.
    RequestBuilder& header(std::string_view name, std::string_view value);
    // An application/x-www-form-urlencoded body.
    RequestBuilder& form(const std::vector<std::pair<std::string, std::string>>& fields);
    RequestBuilder& body(std::string bytes);
    RequestBuilder& body_stream(BodyStream stream);

    [[nodiscard]] const std::optional<RequestError>& error() const { return error_; }
    [[nodiscard]] const Request& request() const { return request_; }
    [[nodiscard]] const std::shared_ptr<const HttpClient>& client() const { return client_; }
    // A copy to send again, or nothing when the body is streamed.
    [[nodiscard]] std::optional<RequestBuilder> try_clone() const;

  private:
    std::shared_ptr<const HttpClient> client_;
    Request request_;
    std::optional<RequestError> error_;
};

// --------------------------------------------------------------------------------------------- responses

// The final answer's status line and headers, after the redirects the client followed.
struct ResponseHead {
    std::uint16_t status = 0;
    std::string url; // the URL that answered
    Headers headers; // in order, names as sent
    std::optional<std::uint64_t> content_length;

    // The first value of a header (name compared ignoring ASCII case).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Receives an answer as it arrives, on the client's strand. Returning false stops the transfer: from
// `on_head`, the body is not read; from `on_chunk`, the rest is not read. Neither is called after the
// transfer's awaiting call has returned.
class BodySink {
  public:
    virtual ~BodySink() = default;
    virtual bool on_head(const ResponseHead& head) = 0;
    virtual bool on_chunk(std::string_view bytes) = 0;
};

// How a transfer ended, when it was not a transport failure.
struct Transfer {
    ResponseHead head;
    bool stopped = false; // the sink stopped it
};

// A sink that keeps the body whole, up to a cap.
class CollectSink final : public BodySink {
  public:
    explicit CollectSink(std::uint64_t cap) : cap_(cap) {}
    bool on_head(const ResponseHead& head) override;
    bool on_chunk(std::string_view bytes) override;
    [[nodiscard]] bool over_cap() const { return over_cap_; }
    [[nodiscard]] std::string& body() { return body_; }

  private:
    std::uint64_t cap_;
    bool over_cap_ = false;
    std::string body_;
};

// ----------------------------------------------------------------------------------------------- clients

struct ClientSettings {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{10000};
    // The longest wait for the answer's head after sending, and between two reads of its body.
    std::chrono::milliseconds read_timeout{30000};
    // Idle connections kept open for reuse; nothing means curl's default.
    std::optional<std::size_t> max_idle_connections;
    std::chrono::seconds idle_lifetime{90};
    long max_redirects = 10;
    bool cookie_store = false;
    // Wanted HTTP/2 flow-control windows. libcurl 7.88 chooses its own (32 MiB per stream, which is larger)
    // and offers no option: they are kept for the record.
    std::optional<std::uint32_t> http2_stream_window;
    std::optional<std::uint32_t> http2_connection_window;
};

class ClientBuilder {
  public:
    ClientBuilder& user_agent(std::string value);
    ClientBuilder& connect_timeout(std::chrono::milliseconds value);
    ClientBuilder& read_timeout(std::chrono::milliseconds value);
    ClientBuilder& max_idle_connections(std::size_t value);
    ClientBuilder& idle_lifetime(std::chrono::seconds value);
    ClientBuilder& max_redirects(long value);
    ClientBuilder& cookie_store(bool value);
    ClientBuilder& http2_stream_window(std::uint32_t value);
    ClientBuilder& http2_connection_window(std::uint32_t value);

    [[nodiscard]] const ClientSettings& settings() const { return settings_; }

    // The client, driven on a strand of `ex` (the runtime's executor), or why it cannot be built (the
    // extra CA file of the network overrides cannot be read, curl cannot start).
    [[nodiscard]] std::expected<std::shared_ptr<HttpClient>, RequestError> build(Executor ex) const;

  private:
    ClientSettings settings_;
};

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
