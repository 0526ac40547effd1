/*
 * Fetches content-server files checked by MD5, and portal pages decoded to text. For the content
 * server, build_cdn_endpoint joins a base address with a pool of clients, and fetch_cdn_file runs
 * cdn_attempt on it until one succeeds or retrying makes no sense. Portal requests take the same
 * shape through portal_get_text and portal_attempt. In both, a sink takes the answer while it
 * arrives and can end it early, so an attempt must look at the sink as well as at the transfer's
 * own result.
 */
#include "net/http/http.hpp"

#include "core/log/log.hpp"
#include "net/portal/portal.hpp"

#include <algorithm>
#include <chrono>

namespace tovrin_net::http {

namespace tlog = tovrin_core::log;

namespace {

constexpr std::string_view kTarget = "tovrin_net::http";

} // namespace

ClientBuilder game_headers(ClientBuilder builder) {
    builder.user_agent(std::string(kGameUserAgent));
    return builder;
}

// The connection window, 16777216, is four times the stream window, 4194304, so four streams can
// fill their windows before the shared one holds them back. A `parallel` of 0 still keeps one idle
// connection.
ClientBuilder cdn_client_builder(std::size_t parallel) {
    ClientBuilder builder;
    builder.connect_timeout(std::chrono::seconds(10))
        .read_timeout(std::chrono::seconds(30))
        .max_idle_connections(std::max<std::size_t>(parallel, 1))
        .idle_lifetime(std::chrono::seconds(60))
        .http2_stream_window(4194304)
        .http2_connection_window(16777216)
        .max_redirects(10);
    return game_headers(std::move(builder));
}

std::expected<ClientHandle, RequestError> build_cdn_client(Executor ex, std::size_t parallel) {
    return cdn_client_builder(parallel).build(std::move(ex));
}

// Builds kPoolClients separate clients, each with the full `parallel` setting rather than a share
// of it. If one fails, the ones already built are dropped and the error is returned; `host` serves
// only to label that error.
std::expected<ClientPool, NetError> build_client_pool(Executor ex, std::string_view host,
                                                      std::size_t parallel) {
    std::vector<ClientHandle> clients;
    clients.reserve(kPoolClients);
    for (std::size_t i = 0; i < kPoolClients; ++i) {
        // `ex` is copied, not moved, because the next round needs it again.
        auto client = build_cdn_client(ex, parallel);
        if (!client) {
            return std::unexpected(NetError::Request{std::string(host), std::move(client.error())});
        }
        clients.push_back(std::move(*client));
    }
    return ClientPool(std::move(clients));
}

std::expected<std::shared_ptr<CdnEndpoint>, NetError> build_cdn_endpoint(Executor ex, std::string_view host,
                                                                         std::size_t parallel) {
    // The host is tested before it goes into the address, and a refused host and an unparsable
    // address end in the same error. The closing slash makes the base a root against which
    // fetch_cdn_file joins its paths.
    auto base = portal::is_valid_host(host) ? Url::parse("https://" + std::string(host) + "/")
                                            : std::unexpected(std::string("invalid host"));
    if (!base) {
        return std::unexpected(NetError::Unexpected{"invalid CDN host " + std::string(host)});
    }
    auto pool = build_client_pool(std::move(ex), host, parallel);
    if (!pool) {
        return std::unexpected(std::move(pool.error()));
    }
    // Created only once both parts exist, so a caller never receives an endpoint without a base or
    // a pool.
    auto endpoint = std::make_shared<CdnEndpoint>();
    endpoint->base = std::move(*base);
    endpoint->pool = std::move(*pool);
    return endpoint;
}

// ------------------------------------------------------------------------------------ fetch_cdn_file

namespace {

// Reads one content-server answer: only a 200 is read, chunk by chunk into the MD5 and the buffer, counted
// into the shared counter until the cap is passed.
class CdnSink final : public BodySink {
  public:
    // Keeps a reference, so the counter must outlive the sink.
    explicit CdnSink(std::atomic<std::uint64_t>& counter) : counter_(counter) {}

    bool on_head(const ResponseHead& head) override {
        // Stored before the test, so that cdn_attempt can report the status of an answer that is
        // turned away here.
        status = head.status;
        if (status != 200) {
            return false;
        }
        // The announced length is only a hint. kReserveCap bounds the memory taken on the server's
        // word alone; a longer body grows as it arrives.
        if (head.content_length) {
            body.reserve(
                static_cast<std::size_t>(std::min<std::uint64_t>(*head.content_length, kReserveCap)));
        }
        return true;
    }

    bool on_chunk(std::string_view bytes) override {
        // The chunk is counted before it is accepted. With a cap of 100 and 90 bytes read, a chunk
        // of 20 makes the total 110: it is refused whole, and the body, the hash and `added` stay
        // at 90. A total of exactly 100 passes.
        total_ += bytes.size();
        if (total_ > kSizeCap) {
            too_large = true;
            return false;
        }
        hasher.update(bytes);
        body.append(bytes);
        counter_.fetch_add(bytes.size(), std::memory_order_relaxed);
        added += bytes.size();
        return true;
    }

    std::uint16_t status = 0;
    bool too_large = false;
    // What this sink has put into the shared counter, which is what GiveBack takes out again.
    // Unlike `total_`, it leaves out a refused chunk.
    std::uint64_t added = 0;
    std::string body;
    Md5Hasher hasher;

  private:
    std::atomic<std::uint64_t>& counter_;
    std::uint64_t total_ = 0;
};

// Takes back what an attempt added to the counter unless the attempt succeeded, also when the task is
// aborted in the middle of it.
struct GiveBack {
    std::atomic<std::uint64_t>& counter;
    const CdnSink& sink;
    bool keep = false;
    ~GiveBack() {
        if (!keep) {
            // Relaxed order is enough, because the counter is a plain sum and no other data is
            // published through it.
            counter.fetch_sub(sink.added, std::memory_order_relaxed);
        }
    }
};

// The parameters are references held across a suspension, so the caller must keep them alive until
// the task ends. fetch_cdn_file does so by awaiting it from its own frame.
Task<std::expected<std::string, NetError>> cdn_attempt(const CdnEndpoint& endpoint, const Url& url,
                                                       const Md5Digest& expected,
                                                       std::atomic<std::uint64_t>& counter) {
    const auto& clients = endpoint.pool.clients;
    // Takes turns through the pool: with three clients, picks 0, 1, 2, 3 use clients 0, 1, 2, 0.
    // Each attempt takes a new number, so a retry usually goes to another client.
    const std::uint64_t pick = endpoint.pool.next.fetch_add(1);
    // Must come before the modulo below, which would divide by zero on an empty pool.
    if (clients.empty()) {
        co_return std::unexpected(NetError::Unexpected{"CDN without a connection"});
    }
    const auto& client = clients[pick % clients.size()];
    CdnSink sink(counter);
    // Declared after the sink, so it is destroyed first and can still read `added`.
    GiveBack give_back{counter, sink};
    auto transfer = co_await client->perform(client->get(url.str()), sink);
    if (!transfer) {
        co_return std::unexpected(NetError::Request{url.str(), std::move(transfer.error())});
    }
    // A sink that stops the answer causes no transfer error, so a bad status or a body over the
    // cap shows only in the sink's fields.
    if (sink.status != 200) {
        co_return std::unexpected(NetError::Status{url.str(), sink.status});
    }
    if (sink.too_large) {
        co_return std::unexpected(NetError::TooLarge{url.str()});
    }
    const Md5Digest actual = sink.hasher.finish();
    if (actual != expected) {
        co_return std::unexpected(NetError::Md5Mismatch{url.str(), expected, actual});
    }
    // Set only after the digest matches. Bytes of a complete but wrong file are taken back too, so
    // a retry does not count them twice.
    give_back.keep = true;
    co_return std::move(sink.body);
}

} // namespace

Task<std::expected<std::string, NetError>> fetch_cdn_file(std::shared_ptr<const CdnEndpoint> endpoint,
                                                          std::string path, Md5Digest expected,
                                                          ByteCounter counter, std::uint32_t attempts,
                                                          std::shared_ptr<Clock> clock) {
    // The endpoint, the clock and the strings are taken by value, so they live in the task's frame
    // across all attempts and waits.
    auto url = endpoint->base.join(path);
    // A path that leads to another server would send the mirror's traffic somewhere else.
    if (!url || url->scheme() != endpoint->base.scheme() || url->host() != endpoint->base.host() ||
        url->port() != endpoint->base.port()) {
        co_return std::unexpected(NetError::Unexpected{"invalid CDN path " + path});
    }
    // At least one attempt is made, even when the caller passes 0.
    attempts = std::max<std::uint32_t>(attempts, 1);
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto result = co_await cdn_attempt(*endpoint, *url, expected, *counter);
        if (result) {
            co_return result;
        }
        if (attempt >= attempts || !is_retryable(result.error())) {
            co_return result;
        }
        tlog::debug(kTarget, "retrying", tlog::field("path", path), tlog::field("attempt", attempt),
                    tlog::field("error", result.error().display()));
        // The wait doubles: 500 ms after the first attempt, then 1000, then 2000. The exponent
        // stops at 30, which keeps the shift inside 64 bits for any attempt number.
        const auto wait =
            std::chrono::milliseconds(250) * (std::uint64_t{1} << std::min<std::uint32_t>(attempt, 30));
        co_await clock->sleep(wait);
    }
}

// ------------------------------------------------------------------------------------------- portal

ClientBuilder portal_client_builder() {
    // Unlike the content-server clients, this one keeps cookies, so what one portal answer sets
    // can go with the client's later requests.
    ClientBuilder builder;
    builder.connect_timeout(std::chrono::seconds(10))
        .read_timeout(std::chrono::seconds(30))
        .idle_lifetime(std::chrono::seconds(90))
        .max_redirects(16)
        .cookie_store(true);
    return game_headers(std::move(builder));
}

std::expected<PortalClient, NetError> build_portal_client(Executor ex, Environment env, Lang lang) {
    auto client = portal_client_builder().build(std::move(ex));
    if (!client) {
        return std::unexpected(NetError::Request{"portal client", std::move(client.error())});
    }
    return PortalClient{std::move(*client), lang, env};
}

namespace {

// Reads a portal answer: only a 2xx is read, whole, up to the cap.
class PortalSink final : public BodySink {
  public:
    bool on_head(const ResponseHead& head) override {
        status = head.status;
        if (status < 200 || status > 299) {
            return false;
        }
        if (head.content_length) {
            body.reserve(
                static_cast<std::size_t>(std::min<std::uint64_t>(*head.content_length, kReserveCap)));
        }
        return true;
    }
    bool on_chunk(std::string_view bytes) override {
        // The body's own size is the running total here. A chunk that would pass the cap is
        // refused whole, so the body never exceeds kPortalBodyCap.
        if (body.size() + bytes.size() > kPortalBodyCap) {
            too_large = true;
            return false;
        }
        body.append(bytes);
        return true;
    }

    std::uint16_t status = 0;
    bool too_large = false;
    std::string body;
};

Task<std::expected<PortalPage, NetError>> portal_attempt(RequestBuilder request) {
    // The address and the client are taken out first, because the request is moved into perform.
    const std::string request_url = request.request().url;
    auto client = request.client();
    PortalSink sink;
    auto transfer = co_await client->perform(std::move(request), sink);
    if (!transfer) {
        co_return std::unexpected(NetError::Request{request_url, std::move(transfer.error())});
    }
    const ResponseHead& head = transfer->head;
    if (sink.status < 200 || sink.status > 299) {
        co_return std::unexpected(NetError::Status{head.url, sink.status});
    }
    if (sink.too_large) {
        co_return std::unexpected(NetError::TooLarge{head.url});
    }
    // The page carries the address the answer reports, so links can be resolved against it; the
    // requested address steps in only if that one does not parse.
    auto url = Url::parse(head.url);
    if (!url) {
        url = Url::parse(request_url);
    }
    if (!url) {
        co_return std::unexpected(NetError::Unexpected{head.url});
    }
    co_return PortalPage{std::move(*url), decode_body(sink.body, head.header("Content-Type"))};
}

} // namespace

Task<std::expected<PortalPage, NetError>> portal_get_text(RequestBuilder request,
                                                          std::shared_ptr<Clock> clock) {
    // A request that was built wrongly is reported at once, without an attempt.
    if (request.error()) {
        co_return std::unexpected(NetError::Request{"portal request", *request.error()});
    }
    // Only a GET is repeated, up to four attempts in all. Sending another method again could carry
    // out its action twice.
    const std::uint32_t maximum = request.request().method == "GET" ? 4 : 1;
    const std::string url = request.request().url;
    for (std::uint32_t attempt = 1;; ++attempt) {
        // The clone is sent and the original kept for the next round. Without a clone the original
        // itself is moved away, so the loop has to return below instead of using it again.
        auto spare = request.try_clone();
        auto result = co_await portal_attempt(spare ? std::move(*spare) : std::move(request));
        if (result) {
            co_return result;
        }
        if (!spare || attempt >= maximum || !is_retryable(result.error())) {
            co_return result;
        }
        tlog::info(kTarget, "portal request failed; retrying", tlog::field("url", url),
                   tlog::field("attempt", attempt), tlog::field("error", result.error().display()));
        // The wait grows evenly: 750, 1500 and 2250 ms, so four failed attempts spend 4.5 seconds
        // waiting.
        co_await clock->sleep(std::chrono::milliseconds(750) * attempt);
    }
}

Task<std::expected<std::string, NetError>> fetch_portal_file(ClientHandle client, Environment env,
                                                             std::string path, std::shared_ptr<Clock> clock) {
    // `path` is put straight after the host name, so it must begin with a slash.
    auto url = Url::parse("https://" + std::string(tovrin_core::env::portal_host(env)) + path);
    if (!url) {
        co_return std::unexpected(NetError::Unexpected{path});
    }
    auto page = co_await portal_get_text(client->get(url->str()), std::move(clock));
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    co_return std::move(page->text);
}

} // namespace tovrin_net::http
