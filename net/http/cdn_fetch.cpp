#include "net/http/cdn_fetch.hpp"

#include "core/log/log.hpp"
#include "core/runtime/blocking.hpp"
#include "net/http/body_lane.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tovrin_net::http {

namespace tlog = tovrin_core::log;

namespace {

constexpr std::string_view kTarget = "tovrin_net::http";

} // namespace

ClientBuilder cdn_client_builder(std::size_t parallel) {
    ClientBuilder builder;
    builder.connect_timeout(std::chrono::seconds(10))
        .read_timeout(std::chrono::seconds(30))
        .max_idle_connections(std::max<std::size_t>(parallel, 1))
        .max_host_connections(std::max<std::size_t>(parallel, 1))
        .idle_lifetime(std::chrono::seconds(60))
        .max_redirects(10);
    return game_headers(std::move(builder));
}

std::expected<ClientHandle, RequestError> build_cdn_client(Executor ex, std::size_t parallel,
                                                           const services::Services& services) {
    return cdn_client_builder(parallel).build(std::move(ex), services);
}

std::expected<ClientPool, NetError> build_client_pool(Executor ex, std::string_view host,
                                                      std::size_t parallel,
                                                      const services::Services& services) {
    std::vector<ClientHandle> clients;
    clients.reserve(kPoolClients);
    for (std::size_t i = 0; i < kPoolClients; ++i) {
        auto client = build_cdn_client(ex, parallel, services);
        if (!client) {
            return std::unexpected(NetError::Request{std::string(host), std::move(client.error())});
        }
        clients.push_back(std::move(*client));
    }
    return ClientPool(std::move(clients));
}

std::expected<std::shared_ptr<CdnEndpoint>, NetError> build_cdn_endpoint(Executor ex, std::string_view host,
                                                                         std::size_t parallel,
                                                                         const services::Services& services) {
    auto base = is_valid_host(host) ? Url::parse("https://" + std::string(host) + "/")
                                    : std::unexpected(std::string("invalid host"));
    if (!base) {
        return std::unexpected(NetError::Unexpected{"invalid CDN host " + std::string(host)});
    }
    auto pool = build_client_pool(ex, host, parallel, services);
    if (!pool) {
        return std::unexpected(std::move(pool.error()));
    }
    auto endpoint = std::make_shared<CdnEndpoint>();
    endpoint->base = std::move(*base);
    endpoint->pool = std::move(*pool);
    endpoint->batches = std::make_shared<detail::BodyBatches>(std::move(ex));
    return endpoint;
}

namespace {

// Bodies announced larger than this are hashed on a blocking thread once they are whole, not piece by
// piece as they arrive: the client's strand, which decrypts every transfer to the mirror, stays free for
// them, and the hashing of several large files runs in parallel. A small body costs less to hash on the
// way than a hand-off to another thread.
constexpr std::uint64_t kHashAfterwards = 256 * 1024;

// Reads one content-server answer: only a 200 is read, each kept piece into the shared counter and, for a
// small body, into the MD5. With a lane, the body goes to the lane as it arrives and is not kept.
class CdnSink final : public CollectSink {
  public:
    CdnSink(std::atomic<std::uint64_t>& counter, std::shared_ptr<detail::BodyLane> lane)
        : CollectSink(kSizeCap), counter_(counter), lane_(std::move(lane)), streaming(lane_ != nullptr) {}

    std::uint64_t added = 0;
    Md5Hasher hasher;
    bool hash_afterwards = false;

  private:
    bool wants(const ResponseHead& head) const override { return head.status == 200; }
    void on_announced(const ResponseHead& head) override {
        hash_afterwards = !streaming && head.content_length.value_or(0) > kHashAfterwards;
        if (streaming) {
            lane_->expect(head.content_length);
        }
    }
    void on_kept(std::string_view bytes) override {
        if (streaming) {
            lane_->push(bytes);
        } else if (!hash_afterwards) {
            hasher.update(bytes);
        }
        counter_.fetch_add(bytes.size(), std::memory_order_relaxed);
        added += bytes.size();
    }
    bool keeps_body() const override { return !streaming; }
    bool holds_back() override { return streaming && lane_->holds_back(); }
    void set_resume(std::function<void()> resume) override {
        if (lane_) {
            lane_->set_resume(std::move(resume));
        }
    }

    std::atomic<std::uint64_t>& counter_;
    std::shared_ptr<detail::BodyLane> lane_;

  public:
    const bool streaming;
};

// The MD5 of a whole body, hashed on a blocking thread; the body comes back with it.
Task<std::expected<std::pair<Md5Digest, std::string>, NetError>> md5_apart(std::string body) {
    auto job = [body = std::move(body)]() mutable {
        const Md5Digest digest = md5_digest(body);
        return std::pair<Md5Digest, std::string>(digest, std::move(body));
    };
    auto hashed = co_await tovrin_core::runtime::spawn_blocking(std::move(job));
    if (!hashed) {
        co_return std::unexpected(NetError::Background{std::move(hashed.error())});
    }
    co_return std::move(*hashed);
}

// Takes back what an attempt added to the counter unless the attempt succeeded, also when the task is
// aborted in the middle of it.
struct GiveBack {
    std::atomic<std::uint64_t>& counter;
    const CdnSink& sink;
    bool keep = false;
    ~GiveBack() {
        if (!keep) {
            counter.fetch_sub(sink.added, std::memory_order_relaxed);
        }
    }
};

// A lane the attempt has neither finished nor closed (the task is being aborted) drops its target by itself.
struct DropLane {
    std::shared_ptr<detail::BodyLane> lane;
    ~DropLane() {
        if (lane) {
            lane->abandon();
        }
    }
};

// What a failed attempt wrote is gone before the attempt returns: its caller may go on to free the file
// system it wrote through.
Task<void> close_lane(DropLane& unfinished) {
    if (auto lane = std::exchange(unfinished.lane, nullptr)) {
        auto closing = lane->close();
        co_await std::move(closing);
    }
}

// What an attempt got: the body, unless it went into a target, and its length.
struct Fetched {
    std::string bytes;
    std::uint64_t length = 0;
};

Task<std::expected<Fetched, NetError>> cdn_attempt(const CdnEndpoint& endpoint, const Url& url,
                                                   const Md5Digest& expected,
                                                   std::atomic<std::uint64_t>& counter,
                                                   const BodyTargetMaker& target) {
    const auto& clients = endpoint.pool.clients;
    const std::uint64_t pick = endpoint.pool.next.fetch_add(1);
    if (clients.empty()) {
        co_return std::unexpected(NetError::Unexpected{"CDN without a connection"});
    }
    const auto& client = clients[pick % clients.size()];
    DropLane unfinished{target ? std::make_shared<detail::BodyLane>(target, endpoint.batches) : nullptr};
    CdnSink sink(counter, unfinished.lane);
    GiveBack give_back{counter, sink};
    auto transfer = co_await client->perform(client->get(url), sink);
    std::optional<NetError> failure;
    if (!transfer) {
        failure = NetError::Request{url.str(), std::move(transfer.error())};
    } else if (sink.status() != 200) {
        failure = NetError::Status{url.str(), sink.status()};
    } else if (sink.over_cap()) {
        failure = NetError::TooLarge{url.str()};
    }
    if (failure) {
        co_await close_lane(unfinished);
        co_return std::unexpected(std::move(*failure));
    }
    if (sink.streaming) {
        // The lane stays in `unfinished` until it has finished: an abort while it finishes (or before its
        // finish has started) still drops what it wrote.
        auto finishing = unfinished.lane->finish(expected, url.str());
        auto finished = co_await std::move(finishing);
        unfinished.lane = nullptr;
        if (!finished) {
            co_return std::unexpected(std::move(finished.error()));
        }
        give_back.keep = true;
        Fetched streamed;
        streamed.length = sink.added;
        co_return streamed;
    }
    std::string body = std::move(sink.body());
    Md5Digest actual;
    if (sink.hash_afterwards) {
        auto hashing = md5_apart(std::move(body));
        auto hashed = co_await std::move(hashing);
        if (!hashed) {
            co_return std::unexpected(std::move(hashed.error()));
        }
        std::tie(actual, body) = std::move(*hashed);
    } else {
        actual = sink.hasher.finish();
    }
    if (actual != expected) {
        co_return std::unexpected(NetError::Md5Mismatch{url.str(), expected, actual});
    }
    give_back.keep = true;
    Fetched whole;
    whole.length = body.size();
    whole.bytes = std::move(body);
    co_return whole;
}

Task<std::expected<Fetched, NetError>> fetch_with_retries(std::shared_ptr<const CdnEndpoint> endpoint,
                                                          std::string path, Md5Digest expected,
                                                          ByteCounter counter, std::uint32_t attempts,
                                                          const services::Services& services,
                                                          BodyTargetMaker target) {
    auto url = endpoint->base.join(path);
    // A path that leads to another server would send the mirror's traffic somewhere else.
    if (!url || url->scheme() != endpoint->base.scheme() || url->host() != endpoint->base.host() ||
        url->port() != endpoint->base.port()) {
        co_return std::unexpected(NetError::Unexpected{"invalid CDN path " + path});
    }
    attempts = std::max<std::uint32_t>(attempts, 1);
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto result = co_await cdn_attempt(*endpoint, *url, expected, *counter, target);
        if (result) {
            co_return result;
        }
        if (attempt >= attempts || !is_retryable(result.error())) {
            co_return result;
        }
        tlog::debug(kTarget, "retrying", tlog::field("path", path), tlog::field("attempt", attempt),
                    tlog::field("error", result.error().display()));
        const auto wait =
            std::chrono::milliseconds(250) * (std::uint64_t{1} << std::min<std::uint32_t>(attempt, 30));
        co_await services.clock->sleep(wait);
    }
}

} // namespace

Task<std::expected<std::string, NetError>> fetch_cdn_file(std::shared_ptr<const CdnEndpoint> endpoint,
                                                          std::string path, Md5Digest expected,
                                                          ByteCounter counter, std::uint32_t attempts,
                                                          const services::Services& services) {
    auto fetch = fetch_with_retries(std::move(endpoint), std::move(path), expected, std::move(counter),
                                    attempts, services, nullptr);
    auto body = co_await std::move(fetch);
    if (!body) {
        co_return std::unexpected(std::move(body.error()));
    }
    co_return std::move(body->bytes);
}

Task<std::expected<std::uint64_t, NetError>> fetch_cdn_file_into(std::shared_ptr<const CdnEndpoint> endpoint,
                                                                 std::string path, Md5Digest expected,
                                                                 ByteCounter counter, std::uint32_t attempts,
                                                                 const services::Services& services,
                                                                 BodyTargetMaker target) {
    auto fetch = fetch_with_retries(std::move(endpoint), std::move(path), expected, std::move(counter),
                                    attempts, services, std::move(target));
    auto body = co_await std::move(fetch);
    if (!body) {
        co_return std::unexpected(std::move(body.error()));
    }
    co_return body->length;
}

} // namespace tovrin_net::http
