/*
 * Fetches portal pages and files as decoded text, with the clock and the host names taken from the
 * services passed in. portal_get_text sends a request through portal_attempt, which judges the
 * answer by its sink, and repeats it while the error is retryable. fetch_portal_file builds the
 * address from the environment's host and keeps only the text of the page. The services are passed
 * by reference into tasks, so they must outlive each task.
 */
#include "net/http/portal_fetch.hpp"

#include "core/log/log.hpp"
#include "net/http/charset.hpp"

#include <chrono>

namespace tovrin_net::http {

namespace tlog = tovrin_core::log;

namespace {

constexpr std::string_view kTarget = "tovrin_net::http";

// Reads a portal answer: only a 2xx is read, whole, up to the cap.
class PortalSink final : public CollectSink {
  public:
    // The cap is handed to the base class, so this class decides only which answers are read.
    PortalSink() : CollectSink(kPortalBodyCap) {}

  private:
    bool wants(const ResponseHead& head) const override { return head.status >= 200 && head.status <= 299; }
};

// Request, status and size errors carry page_address of the URL instead of the raw URL; the log
// line in portal_get_text does the same.
Task<std::expected<PortalPage, NetError>> portal_attempt(RequestBuilder request) {
    const std::string request_url = request.request().url;
    auto client = request.client();
    PortalSink sink;
    auto transfer = co_await client->perform(std::move(request), sink);
    if (!transfer) {
        co_return std::unexpected(NetError::Request{page_address(request_url), std::move(transfer.error())});
    }
    const ResponseHead& head = transfer->head;
    // Asked again here, because an answer refused by `wants` comes back as a stopped transfer, not
    // as a failed one.
    if (sink.status() < 200 || sink.status() > 299) {
        co_return std::unexpected(NetError::Status{page_address(head.url), sink.status()});
    }
    if (sink.over_cap()) {
        co_return std::unexpected(NetError::TooLarge{page_address(head.url)});
    }
    // The answer's own address is preferred, and the requested one is used only when it does not
    // parse.
    auto url = Url::parse(head.url);
    if (!url) {
        url = Url::parse(request_url);
    }
    if (!url) {
        co_return std::unexpected(NetError::Unexpected{page_address(head.url)});
    }
    co_return PortalPage{std::move(*url), decode_body(sink.body(), head.header("Content-Type"))};
}

} // namespace

ClientBuilder portal_client_builder() {
    ClientBuilder builder;
    builder.connect_timeout(std::chrono::seconds(10))
        .read_timeout(std::chrono::seconds(30))
        .idle_lifetime(std::chrono::seconds(90))
        .max_redirects(16)
        .cookie_store(true);
    return game_headers(std::move(builder));
}

std::expected<PortalClient, NetError> build_portal_client(Executor ex, Environment env, Lang lang,
                                                          const services::Services& services) {
    auto client = portal_client_builder().build(std::move(ex), services);
    if (!client) {
        return std::unexpected(NetError::Request{"portal client", std::move(client.error())});
    }
    return PortalClient{std::move(*client), lang, env};
}

Task<std::expected<PortalPage, NetError>> portal_get_text(RequestBuilder request,
                                                          const services::Services& services) {
    if (request.error()) {
        co_return std::unexpected(NetError::Request{"portal request", *request.error()});
    }
    const std::uint32_t maximum = request.request().method == "GET" ? 4 : 1;
    // Worked out before the loop, since the request may be moved away in the first round.
    const std::string address = page_address(request.request().url);
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto spare = request.try_clone();
        auto result = co_await portal_attempt(spare ? std::move(*spare) : std::move(request));
        if (result) {
            co_return result;
        }
        // Without a clone there is nothing left to send, so the result is final whatever the error
        // is.
        if (!spare || attempt >= maximum || !is_retryable(result.error())) {
            co_return result;
        }
        tlog::info(kTarget, "portal request failed; retrying", tlog::field("url", address),
                   tlog::field("attempt", attempt), tlog::field("error", result.error().display()));
        // Waits 750, 1500 and 2250 ms after the first three failures; a fourth failure returns
        // above without a wait.
        co_await services.clock->sleep(std::chrono::milliseconds(750) * attempt);
    }
}

Task<std::expected<std::string, NetError>> fetch_portal_file(ClientHandle client, Environment env,
                                                             std::string path,
                                                             const services::Services& services) {
    // A reference into the network settings, indexed by environment. `path` follows the host
    // directly and so needs its leading slash.
    const std::string& host = services.network->portal_hosts.at(tovrin_core::env::index(env));
    auto url = Url::parse("https://" + host + path);
    if (!url) {
        co_return std::unexpected(NetError::Unexpected{path});
    }
    auto page = co_await portal_get_text(client->get(*url), services);
    if (!page) {
        co_return std::unexpected(std::move(page.error()));
    }
    co_return std::move(page->text);
}

} // namespace tovrin_net::http
