/*
 * Chooses download mirrors and fetches files from them. Candidate host names are gathered, reduced
 * to distinct public addresses and probed side by side; a probe fetches the toc file and, given a
 * path, times a ranged download. The probes' figures are credited to shared mirror records, which
 * are sorted by speed and cut to a fixed number. Later fetches try those mirrors from fastest to
 * slowest and credit their own transfers to the same records, so the order can change between
 * calls.
 */
#include "net/mirror/mirror.hpp"

#include "core/env/env.hpp"
#include "core/log/log.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace tovrin_net::mirror {

namespace tlog = tovrin_core::log;
namespace rt = tovrin_core::runtime;
using tovrin_core::env::Environment;

namespace {

// Gives 0 when the clock has not advanced; a negative difference cast to unsigned would become a
// huge duration.
std::uint64_t micros_between(rt::TimePoint from, rt::TimePoint to) {
    if (to <= from) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// Keeps a transfer too short to measure from causing a division by zero.
std::uint64_t at_least_one(std::uint64_t us) {
    return std::max<std::uint64_t>(us, 1);
}

} // namespace

// ------------------------------------------------------------------------------------------- records

std::uint64_t speed_of(std::uint64_t bytes, std::uint64_t micros) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping when the product would not fit. In the normal case 1048576
    // bytes in 500000 microseconds give 2097152 bytes per second.
    const std::uint64_t scaled = bytes > kMax / 1000000 ? kMax : bytes * 1000000;
    return scaled / at_least_one(micros);
}

void MirrorStat::credit(std::uint64_t n, std::uint64_t us) {
    // The two totals are updated one after the other without a lock, so a reader in between can
    // see new bytes with the old time. That is tolerable for an estimate that only orders mirrors.
    bytes.fetch_add(n, std::memory_order_relaxed);
    micros.fetch_add(at_least_one(us), std::memory_order_relaxed);
}

// Reads each speed once, before sorting. Running transfers may credit the mirrors meanwhile, and a
// comparison whose keys change during the sort would break the ordering that std::stable_sort
// requires. Equal speeds keep their order.
void sort_by_speed(Mirrors& mirrors) {
    std::vector<std::pair<std::uint64_t, MirrorRef>> keyed;
    keyed.reserve(mirrors.size());
    for (auto& m : mirrors) {
        keyed.emplace_back(m->speed_key(), std::move(m));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    mirrors.clear();
    for (auto& [key, m] : keyed) {
        mirrors.push_back(std::move(m));
    }
}

// Returns null when the list is empty or every mirror is marked failed, so callers must test the
// result. Among equal speeds the later mirror wins, unlike sort_by_speed, which leaves the earlier
// one in front.
MirrorRef fastest_mirror(const Mirrors& mirrors) {
    MirrorRef best;
    std::uint64_t best_key = 0;
    for (const auto& m : mirrors) {
        if (m->failed.load()) {
            continue;
        }
        const std::uint64_t key = m->speed_key();
        if (!best || key >= best_key) {
            best = m;
            best_key = key;
        }
    }
    return best;
}

std::uint32_t kib_per_sec(std::uint64_t speed_key) {
    // Rounds down: 1536 bytes per second give 1. Results beyond 32 bits are capped at the largest
    // value.
    const std::uint64_t kib = speed_key / 1024;
    return kib > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(kib);
}

NetError no_usable_mirror() {
    return NetError::Local{std::string(kNoUsableMirror)};
}

// ----------------------------------------------------------------------------------------- candidates

std::vector<std::string> fixed_mirror_hosts(const tovrin_core::dev_network::NetworkConfig& network) {
    // The order matters later: when two of these hosts resolve to the same address,
    // resolve_candidates keeps the earlier one.
    std::vector<std::string> hosts;
    for (const Environment env : {Environment::Stablebuild, Environment::Bigfeature, Environment::Dailybuild,
                                  Environment::Production}) {
        hosts.emplace_back(tovrin_core::env::portal_host(env));
    }
    for (const auto& host : network.mirror_hosts) {
        hosts.push_back(host);
    }
    hosts.emplace_back(tovrin_core::env::portal_host(Environment::Splitdings));
    return hosts;
}

std::vector<std::string> candidate_hosts(const std::optional<std::string>& cdn_host,
                                         const std::vector<std::string>& fixed) {
    std::vector<std::string> out;
    const auto add = [&out](const std::string& host) {
        // An unset host is no candidate (the world hosts are configuration and may be left empty).
        if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) {
            out.push_back(host);
        }
    };
    // The CDN host goes in first, so it is the one kept when a fixed host repeats its name or its
    // address.
    if (cdn_host) {
        add(*cdn_host);
    }
    for (const auto& host : fixed) {
        add(host);
    }
    return out;
}

// ------------------------------------------------------------------------------------------ ranking

Task<std::vector<std::string>> resolve_candidates(std::vector<std::string> candidates,
                                                  const Services& services) {
    std::vector<std::string> accepted;
    std::vector<asio::ip::address> seen;
    // Lookups run one after another, each with its own time limit, so unresponsive names add up
    // their waits.
    for (auto& host : candidates) {
        auto lookup = services.resolve(host, kResolvePort);
        auto answer = co_await rt::with_timeout(*services.clock, kResolveLimit, std::move(lookup));
        // Covers three outcomes in turn: the time limit passed, the lookup failed, or it gave no
        // address.
        if (!answer || !*answer || (*answer)->empty()) {
            tlog::debug(kLogTarget, "mirror does not resolve", tlog::field("host", host));
            continue;
        }
        // Only the first address identifies a host. Two names whose answers start with the same
        // address count as one mirror, and the second is dropped silently.
        const asio::ip::address first = (*answer)->front();
        if (std::find(seen.begin(), seen.end(), first) != seen.end()) {
            continue;
        }
        if (services.is_private(first)) {
            tlog::debug(kLogTarget, "mirror resolves to a private address, skipped",
                        tlog::field("host", host));
            continue;
        }
        seen.push_back(first);
        accepted.push_back(std::move(host));
    }
    co_return accepted;
}

namespace {

// Counts the bytes of a ranged answer from the moment its head arrives, until 1 MiB or the time window is
// over. Called on the client's strand; the owner reads the figures after the transfer has ended.
class SpeedSink final : public http::BodySink {
  public:
    // The clock is held by reference and must outlive the sink.
    SpeedSink(const rt::Clock& clock, rt::OneshotSender<bool> head_arrived)
        : clock_(clock), head_arrived_(std::move(head_arrived)) {}

    bool on_head(const http::ResponseHead& head) override {
        // Stored before the range check, so that measure_speed can report the status of a refused
        // answer.
        status.store(head.status);
        if (head.status < 200 || head.status > 299) {
            return false;
        }
        // The start time is written before the flag and the signal, so whoever sees either finds
        // it set. Connection set-up and the wait for the head are thus left out of the
        // measurement.
        t0_ = clock_.now();
        started.store(true);
        (void)head_arrived_.send(true);
        return true;
    }

    bool on_chunk(std::string_view bytes) override {
        // fetch_add returns the count before the addition, hence the second term. The chunk that
        // crosses the limit is still counted in full.
        const std::uint64_t total = got.fetch_add(bytes.size()) + bytes.size();
        return total < kSpeedTestBytes && clock_.now() - t0_ < kSpeedTestWindow;
    }

    [[nodiscard]] rt::TimePoint t0() const { return t0_; }

    std::atomic<std::uint16_t> status{0};
    // True only after a 2xx head; until then the start time has no meaning.
    std::atomic<bool> started{false};
    std::atomic<std::uint64_t> got{0};

  private:
    const rt::Clock& clock_;
    rt::OneshotSender<bool> head_arrived_;
    rt::TimePoint t0_{};
};

// Ends when the window after the head's arrival is over; never before the head.
Task<void> speed_window(rt::OneshotReceiver<bool> head, rt::Clock& clock) {
    auto arrived = co_await head.receive();
    if (!arrived) {
        // The transfer ended without a usable head; it finishes this race by itself.
        co_await clock.sleep(std::chrono::hours(24 * 365));
    }
    co_await clock.sleep(kSpeedTestWindow);
}

} // namespace

Task<Result<std::uint64_t>> measure_speed(std::shared_ptr<const http::CdnEndpoint> endpoint, std::string path,
                                          const Services& services) {
    // The reference stays valid across the suspensions because the coroutine's own parameter
    // shares ownership of the endpoint.
    const auto& base = endpoint->base;
    auto url = base.join(path);
    // The joined address must keep the endpoint's scheme, host and port, because the request goes
    // out on a client taken from that endpoint's pool.
    if (!url || url->scheme() != base.scheme() || url->host() != base.host() || url->port() != base.port()) {
        co_return std::unexpected(NetError::Unexpected{"invalid CDN path " + path});
    }
    const auto& clients = endpoint->pool.clients;
    const std::uint64_t pick = const_cast<http::CdnEndpoint&>(*endpoint).pool.next.fetch_add(1);
    if (clients.empty()) {
        co_return std::unexpected(NetError::Unexpected{"CDN without a connection"});
    }
    // Spreads requests over the connections in turn: with 4 clients, pick 5 uses index 1. The
    // emptiness test above must come first, as a remainder by zero is undefined.
    const auto& client = clients[pick % clients.size()];
    auto [head_tx, head_rx] = rt::oneshot<bool>();
    SpeedSink sink(*services.clock, std::move(head_tx));
    auto request = client->get(*url);
    request.header("Range", kSpeedTestRange);

    using namespace asio::experimental::awaitable_operators;
    auto transfer = client->perform(std::move(request), sink);
    auto window = speed_window(std::move(head_rx), *services.clock);
    // Races the transfer against the time window and cancels the loser. The operator resumes only
    // after both sides have ended, so the sink, a local object, is no longer written to when its
    // figures are read below.
    auto outcome = co_await (std::move(transfer) || std::move(window));
    const rt::TimePoint end = services.clock->now();

    // Index 0 means that the transfer ended first and may hold an error. If the window closed
    // first, the bytes received so far are a valid sample and not a failure.
    if (outcome.index() == 0) {
        auto& done = std::get<0>(outcome);
        if (!done) {
            co_return std::unexpected(NetError::Request{url->str(), std::move(done.error())});
        }
        // The transfer ended without a 2xx head, so there is no start time to measure from.
        if (!sink.started.load()) {
            co_return std::unexpected(NetError::Status{url->str(), sink.status.load()});
        }
    }
    co_return speed_of(sink.got.load(), micros_between(sink.t0(), end));
}

Task<Result<MirrorRef>> probe_mirror(std::string host, Md5Digest root_key,
                                     std::optional<std::string> speed_path, std::size_t parallel,
                                     const Services& services) {
    // The endpoint's clients are not serialised with the probes of the ranking.
    const auto ex = rt::io_executor(co_await asio::this_coro::executor);
    auto endpoint = http::build_cdn_endpoint(ex, host, parallel, services);
    if (!endpoint) {
        co_return std::unexpected(std::move(endpoint.error()));
    }
    const rt::TimePoint start = services.clock->now();
    // A counter of the probe's own, so that its bytes do not show up in a caller's download
    // progress.
    auto own_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The root key serves twice, as part of the file name and as the digest expected of the
    // content. The probe makes a single attempt, while fetch_from_mirrors allows
    // kAttemptsPerMirror.
    auto fetch = http::fetch_cdn_file(*endpoint, "cdndata/__toc." + md5_display(root_key) + ".nz", root_key,
                                      own_counter, 1, services);
    auto toc = co_await rt::with_timeout(*services.clock, kTocLimit, std::move(fetch));
    // The outer result is empty when the time limit passed, which is reported as status 408 with
    // the host in place of an address. The inner one carries the fetch's own error.
    if (!toc) {
        co_return std::unexpected(NetError::Status{host, 408});
    }
    if (!*toc) {
        co_return std::unexpected(std::move(toc->error()));
    }
    auto stat = std::make_shared<MirrorStat>(*endpoint);
    // A failed speed test does not fail the probe, since the toc has already arrived; control then
    // falls through to the credit below.
    if (speed_path) {
        auto measure = measure_speed(*endpoint, *speed_path, services);
        auto speed = co_await std::move(measure);
        if (speed) {
            // Books the measured speed as that many bytes in one second, so speed_of gives the
            // same number back: 2097152 bytes over 1000000 microseconds are 2097152 per second.
            stat->credit(*speed, 1000000);
            co_return stat;
        }
    }
    stat->credit((*toc)->size(), micros_between(start, services.clock->now()));
    co_return stat;
}

Task<Result<Mirrors>> rank_mirrors(std::optional<std::string> cdn_host, Md5Digest root_key,
                                   std::optional<std::string> probe_path, std::size_t parallel,
                                   const Services& services) {
    auto resolving =
        resolve_candidates(candidate_hosts(cdn_host, fixed_mirror_hosts(*services.network)), services);
    auto hosts = co_await std::move(resolving);

    // The probes run side by side in one group; dropping it (at the deadline, or when this task is
    // aborted) abandons their requests.
    rt::TaskGroup<Result<MirrorRef>> probes(co_await asio::this_coro::executor);
    // The clock for this phase starts after the names are resolved, so slow lookups do not use up
    // the probes' time.
    rt::TimePoint deadline = services.clock->now() + kProbePhaseLimit;
    for (const auto& host : hosts) {
        probes.spawn(probe_mirror(host, root_key, probe_path, parallel, services));
    }

    Mirrors results;
    std::optional<NetError> last_error;
    for (;;) {
        const rt::TimePoint now = services.clock->now();
        // Guarantees a positive remaining time for the wait below, also after the deadline has
        // been moved forward.
        if (now >= deadline) {
            break;
        }
        auto wait = probes.next();
        auto next = co_await rt::with_timeout(*services.clock, deadline - now, std::move(wait));
        if (!next || !*next) {
            break; // out of time, or every probe has ended
        }
        auto& probe = **next;
        if (probe) {
            // The first success shortens the wait for the rest, and std::min keeps it from
            // extending the original limit. Failed probes leave the deadline alone.
            if (results.empty()) {
                deadline = std::min(deadline, services.clock->now() + kAfterFirstProbe);
            }
            results.push_back(std::move(*probe));
        } else {
            tlog::debug(kLogTarget, "mirror probe failed", tlog::field("error", probe.error().display()));
            // Returned only if no probe succeeds; a later failure replaces an earlier one.
            last_error = std::move(probe.error());
        }
    }
    probes.abort();

    // Without candidates the loop ends at once and no error was recorded, which gives the general
    // "no usable mirror" error.
    if (results.empty()) {
        co_return std::unexpected(last_error ? std::move(*last_error) : no_usable_mirror());
    }
    // Sorting has to come before the cut; otherwise the mirrors kept would be the first to answer
    // instead of the fastest.
    sort_by_speed(results);
    if (results.size() > kKeptMirrors) {
        results.resize(kKeptMirrors);
    }
    for (const auto& m : results) {
        tlog::info(kLogTarget, "mirror", tlog::field("host", m->host()),
                   tlog::field("probe_bps", m->speed_key()));
    }
    co_return results;
}

Task<Result<std::string>> fetch_from_mirrors(Mirrors mirrors, std::string path, http::ByteCounter progress,
                                             Md5Digest md5, const Services& services) {
    const auto& clock = services.clock;
    Mirrors order;
    for (const auto& m : mirrors) {
        // The mark is read once, before the first attempt. A mirror marked as failed afterwards
        // keeps its place in this call's order.
        if (!m->failed.load()) {
            order.push_back(m);
        }
    }
    sort_by_speed(order);
    std::optional<NetError> last_error;
    for (const auto& m : order) {
        const rt::TimePoint start = clock->now();
        auto fetch = http::fetch_cdn_file(m->endpoint, path, md5, progress, kAttemptsPerMirror, services);
        auto body = co_await std::move(fetch);
        if (body) {
            // Only a successful fetch is credited, and its time includes retries on that mirror,
            // so one that needed several attempts looks slower to later calls.
            m->credit(body->size(), micros_between(start, clock->now()));
            co_return std::move(*body);
        }
        last_error = std::move(body.error());
    }
    // Reached when each mirror tried has failed, with the last one's error, or when none was left
    // to try.
    co_return std::unexpected(last_error ? std::move(*last_error) : no_usable_mirror());
}

} // namespace tovrin_net::mirror
