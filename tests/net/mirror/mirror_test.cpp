// Mirror ranking against several local HTTPS servers: candidates, resolution with its filters, the real
// probes with their speed test, the probe phase's deadlines on a manual clock, the ranked order, and
// fetching a file over the ranked mirrors.
#include "net/mirror/mirror.hpp"

#include "core/dev_network/dev_network.hpp"
#include "core/log/log.hpp"
#include "net/store/formats.hpp"
#include "tests/support/https_server.hpp"

#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

using namespace tovrin_net;
using namespace tovrin_net::mirror;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
namespace tlog = tovrin_core::log;
namespace dev = tovrin_core::dev_network;
using tovrin_net::services::is_private_address;
using tovrin_net::services::Resolver;
using tovrin_net::services::ResolveResult;
using tovrin_net::services::Services;
using tovrin_test::HttpsServer;
using tovrin_test::RecordedRequest;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;

using tovrin_test::eventually;

namespace {

asio::ip::address ip(const std::string& text) {
    return asio::ip::make_address(text);
}

// Hosts of the table resolve to their addresses; everything else does not resolve.
Resolver table_resolver(std::map<std::string, std::vector<std::string>> table) {
    // The host is a by-value parameter and so lives in the coroutine's frame, but the table is
    // read through the lambda object. The resolver must therefore outlive the tasks it returns.
    return [table = std::move(table)](std::string host, std::uint16_t) -> Task<ResolveResult> {
        const auto it = table.find(host);
        if (it == table.end()) {
            // An unknown host is an error, while a host listed with no addresses succeeds with an
            // empty list. The resolution test uses both.
            co_return std::unexpected(std::string("unknown host"));
        }
        std::vector<asio::ip::address> out;
        for (const auto& text : it->second) {
            out.push_back(asio::ip::make_address(text));
        }
        co_return out;
    };
}

// Loopback passes (the test servers are there); every other address is judged as in production.
bool test_private_check(const asio::ip::address& address) {
    return !address.is_loopback() && is_private_address(address);
}

// The one-line table is packed into a container, and the raw bytes go into a string because reply
// bodies are strings. They may contain zero bytes, so the string is built from a range.
std::string toc_body() {
    const std::string text = "a|d|0123456789abcdef0123456789abcdef\n";
    const auto packed =
        store::pack_container({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return std::string(packed.begin(), packed.end());
}

// The next constants are derived from this one. Namespace-scope constants in a file are
// initialised from top to bottom, so this order must stay. The root key is the digest of the
// packed bytes, not of the text inside.
const std::string kToc = toc_body();
const Md5Digest kRootKey = md5_digest(kToc);
const std::string kTocPath = "/cdndata/__toc." + md5_display(kRootKey) + ".nz";
// This path has no leading slash, unlike kTocPath, so the tests add "/" when they register or
// count it on a server.
const std::string kSpeedPath = "applet/app64.n3app.00112233445566778899aabbccddeeff.nz2";

std::vector<std::string> hosts_of(const Mirrors& mirrors) {
    std::vector<std::string> out;
    for (const auto& m : mirrors) {
        out.push_back(m->host());
    }
    return out;
}

// Several mirrors, each its own HTTPS server: the world host "wN.drakensang.com" goes to server N and
// resolves to 127.0.0.(N + 1). The fixed table's portal hosts do not resolve.
class MirrorTest : public ::testing::Test {
  protected:
    // A test that serves a table on fewer mirrors leaves the others answering 404, and these still
    // count as failed probes.
    static constexpr int kMirrors = 6;

    // The servers come first because their connect entries are needed for the test network, and
    // that network is set up before its configuration is read. The configured mirror hosts are
    // then replaced by w0 to w5, so that the ranking sees these.
    MirrorTest() {
        for (int i = 0; i < kMirrors; ++i) {
            servers.push_back(std::make_unique<HttpsServer>(HttpsServer::Options{true, 4}));
        }
        std::vector<std::string> connect;
        for (int i = 0; i < kMirrors; ++i) {
            connect.push_back(servers[i]->connect_to(host(i)));
        }
        net = std::make_unique<ScopedTestNetwork>(catch_all, connect);
        auto config = dev::network_config();
        config.mirror_hosts.clear();
        for (int i = 0; i < kMirrors; ++i) {
            config.mirror_hosts.push_back(host(i));
        }
        network = config;
        // The context keeps a pointer, so it must point to the member and not to the local config,
        // which ends with the constructor.
        context.network = &network;
        std::map<std::string, std::vector<std::string>> table;
        for (int i = 0; i < kMirrors; ++i) {
            // Each host gets its own address, because a candidate whose first address was already
            // seen is dropped.
            table[host(i)] = {"127.0.0." + std::to_string(i + 1)};
        }
        context.resolve = table_resolver(table);
        context.is_private = test_private_check;
        context.clock = clock;
    }

    static std::string host(int i) { return "w" + std::to_string(i) + ".drakensang.com"; }
    HttpsServer& server(int i) { return *servers[i]; }

    // Serves the current root table of contents on mirror i.
    void serve_toc(int i, Reply reply = Reply::bytes(kToc)) { server(i).on(kTocPath, std::move(reply)); }

    // Blocks the test thread until the ranking is over. A test that has to move the manual clock
    // in the meantime spawns rank_mirrors() itself instead. The outer result tells whether the
    // task ran to its end, the inner one how the ranking went, hence the .value() at the callers.
    TaskResult<Result<Mirrors>> rank(std::optional<std::string> cdn_host = std::nullopt,
                                     std::optional<std::string> speed = std::nullopt) {
        return block_on(rt.executor(),
                        rank_mirrors(std::move(cdn_host), kRootKey, std::move(speed), 4, context));
    }

    // Makes a mirror without probing it. The bytes and microseconds set its speed key directly: 30
    // bytes in 1 microsecond give 30000000.
    MirrorRef mirror_for(int i, std::uint64_t bytes = 0, std::uint64_t micros = 0) {
        auto endpoint = http::build_cdn_endpoint(rt.executor(), host(i), 4, tovrin_test::current_services());
        EXPECT_TRUE(endpoint);
        auto m = std::make_shared<MirrorStat>(*endpoint);
        m->bytes = bytes;
        m->micros = micros;
        return m;
    }

    // Members are destroyed in reverse order, so the runtime outlives the context, the test
    // network and the servers.
    Runtime rt{4};
    HttpsServer catch_all;
    std::vector<std::unique_ptr<HttpsServer>> servers;
    std::unique_ptr<ScopedTestNetwork> net;
    std::shared_ptr<tovrin_test::ManualClock> clock = std::make_shared<tovrin_test::ManualClock>();
    dev::NetworkConfig network;
    Services context = tovrin_net::services::system_services();
};

// ------------------------------------------------------------------------------------- plain values

TEST(SpeedKey, SaturatesAndNeverDividesByZero) {
    EXPECT_EQ(speed_of(0, 0), 0u);
    // A time of zero counts as one microsecond, so one byte gives 1000000 bytes per second.
    EXPECT_EQ(speed_of(1, 0), 1000000u);
    // 524288 bytes in half a second are 1048576 bytes per second.
    EXPECT_EQ(speed_of(524288, 500000), 1048576u);
    EXPECT_EQ(speed_of(UINT64_MAX, 1), UINT64_MAX);
    // The product of bytes and 1000000 saturates before the division, so the result is half the
    // maximum and not the exact speed.
    EXPECT_EQ(speed_of(UINT64_MAX / 1000000 + 1, 2), UINT64_MAX / 2);
    EXPECT_EQ(kib_per_sec(1048576), 1024u);
    // The division rounds down, and the result is capped at the largest 32-bit value. 4294967296
    // KiB per second is the first speed above that cap.
    EXPECT_EQ(kib_per_sec(1023), 0u);
    EXPECT_EQ(kib_per_sec(UINT64_MAX), 4294967295u);
    EXPECT_EQ(kib_per_sec(std::uint64_t{4294967296} * 1024), 4294967295u);
}

TEST(PrivateAddress, OnlyTheListedRangesArePrivate) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"0.0.0.0", true},
        {"10.1.2.3", true},
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"169.254.0.5", true},
        {"172.16.0.1", true},
        {"172.20.0.1", true},
        {"172.31.255.255", true},
        {"192.168.1.1", true},
        {"::", true},
        {"::1", true},
        {"0.0.0.1", false},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"100.64.0.1", false},
        {"169.253.0.1", false},
        {"192.169.0.1", false},
        {"11.0.0.1", false},
        {"8.8.8.8", false},
        {"fc00::1", false},
        {"fe80::1", false},
        {"2001:db8::1", false},
        {"::ffff:10.1.2.3", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(is_private_address(ip(text)), expected) << text;
    }
}

TEST(PrivateAddress, LoopbackMirrorsPassOnlyWhenTheOverridesAllowThem) {
    auto config = dev::built_in_config();
    const auto strict = tovrin_net::services::private_check(config);
    EXPECT_TRUE(strict(ip("127.0.0.2")));
    EXPECT_TRUE(strict(ip("::1")));
    config.allow_loopback_mirrors = true;
    const auto local_world = tovrin_net::services::private_check(config);
    EXPECT_FALSE(local_world(ip("127.0.0.2")));
    EXPECT_FALSE(local_world(ip("::1")));
    EXPECT_TRUE(local_world(ip("10.0.0.1")));
    EXPECT_FALSE(local_world(ip("8.8.8.8")));
}

TEST(Candidates, ContentHostFirstThenTheFixedTableWithoutRepeats) {
    auto config = dev::built_in_config();
    // The last name repeats a portal host on purpose. fixed_mirror_hosts() keeps the repeat, and
    // candidate_hosts() has to remove it.
    config.mirror_hosts = {"w1.drakensang.com", "w2.drakensang.com", "stablebuild.drakensang.com"};
    using tovrin_core::env::Environment;
    using tovrin_core::env::portal_host;
    const std::vector<std::string> fixed{std::string(portal_host(Environment::Stablebuild)),
                                         std::string(portal_host(Environment::Bigfeature)),
                                         std::string(portal_host(Environment::Dailybuild)),
                                         std::string(portal_host(Environment::Production)),
                                         "w1.drakensang.com",
                                         "w2.drakensang.com",
                                         "stablebuild.drakensang.com",
                                         std::string(portal_host(Environment::Splitdings))};
    EXPECT_EQ(fixed_mirror_hosts(config), fixed);

    auto without = fixed;
    // Four portal hosts take the indexes 0 to 3 and w1 and w2 take 4 and 5, so the repeat is at 6.
    // The first occurrence keeps its place.
    without.erase(without.begin() + 6); // the repeated stablebuild host
    EXPECT_EQ(candidate_hosts(std::nullopt, fixed), without);

    auto with_cdn = candidate_hosts(std::string("cdn.drakensang.com"), fixed);
    ASSERT_EQ(with_cdn.size(), without.size() + 1);
    EXPECT_EQ(with_cdn.front(), "cdn.drakensang.com");

    // The content host naming a fixed host is probed once, first.
    auto named = candidate_hosts(std::string("w2.drakensang.com"), fixed);
    EXPECT_EQ(named.front(), "w2.drakensang.com");
    EXPECT_EQ(std::count(named.begin(), named.end(), "w2.drakensang.com"), 1);
    // The named host moved from its place in the table to the front, so the count stays the same.
    EXPECT_EQ(named.size(), without.size());
}

TEST(Candidates, TheSystemResolverUsesTheOverridesAddresses) {
    auto config = dev::built_in_config();
    config.resolve["mirror.drakensang.com"] = {"127.0.0.7", "::1"};
    Runtime rt{1};
    auto resolve = tovrin_net::services::system_resolver(config);
    // The lookup ignores case: the capital M still finds the lower-case entry, and the addresses
    // keep their configured order.
    auto found = block_on(rt.executor(), resolve("Mirror.drakensang.com", 443)).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<asio::ip::address>{ip("127.0.0.7"), ip("::1")}));
    // This name has no entry in the overrides, but it still resolves to a loopback address.
    auto local = block_on(rt.executor(), resolve("localhost", 443)).value();
    ASSERT_TRUE(local);
    ASSERT_FALSE(local->empty());
    EXPECT_TRUE(local->front().is_loopback());
}

// ------------------------------------------------------------------------------------------ resolution

TEST(Resolution, FiltersUnresolvablePrivateAndRepeatedAddresses) {
    tovrin_test::ScopedCapture capture;
    Runtime rt{2};
    auto table = table_resolver({
        {"public.test", {"8.8.8.8", "10.0.0.1"}},
        {"second-address-private.test", {"100.64.0.1", "192.168.1.1"}},
        {"same-address.test", {"8.8.8.8"}},
        {"private.test", {"192.168.1.10"}},
        {"loop.test", {"127.0.0.1"}},
        {"empty.test", {}},
        {"v6.test", {"::1"}},
        {"cgnat.test", {"100.64.0.1"}},
        {"other.test", {"172.32.0.1"}},
    });
    // "slow.test" never answers: the resolution's own 8 s limit ends its lookup.
    auto clock = std::make_shared<tovrin_test::ManualClock>();
    // Shared with the resolver, this flag tells the test that the slow lookup is under way before
    // the clock is moved.
    auto slow_started = std::make_shared<std::atomic<bool>>(false);
    // The sending half stays in this scope unused, so receive() gets no value while the test runs.
    auto [never_tx, never_rx] = oneshot<bool>();
    auto never = std::make_shared<OneshotReceiver<bool>>(std::move(never_rx));
    Services context = tovrin_net::services::system_services();
    context.clock = clock;
    context.resolve = [table, never, slow_started](std::string host,
                                                   std::uint16_t port) -> Task<ResolveResult> {
        if (host == "slow.test") {
            *slow_started = true;
            (void)co_await never->receive();
        }
        co_return co_await table(std::move(host), port);
    };
    // The order matters: of several hosts with the same first address the earliest is kept, so
    // same-address.test loses to public.test.
    std::vector<std::string> candidates{"public.test", "unknown.test",      "second-address-private.test",
                                        "slow.test",   "same-address.test", "private.test",
                                        "loop.test",   "empty.test",        "v6.test",
                                        "cgnat.test",  "other.test"};
    // Spawned rather than blocked on, because this thread has to move the clock while the lookup
    // hangs.
    auto resolving = spawn(rt.executor(), resolve_candidates(candidates, context));
    ASSERT_TRUE(eventually([&] { return slow_started->load(); }));
    // Moves the clock on until the lookup's time limit (set at some moment after it started) has passed.
    ASSERT_TRUE(eventually([&] {
        clock->advance(8s);
        return resolving.is_finished();
    }));
    auto accepted = block_on(rt.executor(), resolving.join()).value().value();
    EXPECT_EQ(accepted,
              (std::vector<std::string>{"public.test", "second-address-private.test", "other.test"}));

    std::vector<std::string> unresolved, private_hosts;
    for (const auto& e : capture.sink().with_message("mirror does not resolve")) {
        EXPECT_EQ(e.level, tlog::Level::Debug);
        EXPECT_EQ(e.target, "tovrin_net::mirror");
        unresolved.push_back(*e.field("host"));
    }
    for (const auto& e : capture.sink().with_message("mirror resolves to a private address, skipped")) {
        EXPECT_EQ(e.level, tlog::Level::Debug);
        private_hosts.push_back(*e.field("host"));
    }
    // The events follow the order of the candidates, not that in which the lookups ended:
    // slow.test ends by its time limit but is logged before empty.test. A lookup that times out
    // and one without addresses both count as unresolved.
    EXPECT_EQ(unresolved, (std::vector<std::string>{"unknown.test", "slow.test", "empty.test"}));
    // cgnat.test repeats second-address-private.test's first address: skipped without an event.
    EXPECT_EQ(private_hosts, (std::vector<std::string>{"private.test", "loop.test", "v6.test"}));
}

// --------------------------------------------------------------------------------------------- ranking

TEST_F(MirrorTest, RanksByMeasuredSpeedKeepsFourAndLogsThemInOrder) {
    tovrin_test::ScopedCapture capture;
    // The clock stands still, so each speed test counts one microsecond and the key is its byte count x 10^6.
    const std::vector<std::size_t> sizes{100, 500, 300, 400, 200};
    for (int i = 0; i < 5; ++i) {
        serve_toc(i);
        server(i).on("/" + kSpeedPath, Reply::bytes(std::string(sizes[i], 'x')));
    }
    auto ranked = rank(std::nullopt, kSpeedPath).value();
    ASSERT_TRUE(ranked) << ranked.error().display();
    EXPECT_EQ(hosts_of(*ranked), (std::vector<std::string>{host(1), host(3), host(2), host(4)}));
    EXPECT_EQ((*ranked)[0]->speed_key(), 500u * 1000000);
    // The result of a speed test is stored as if it had taken one second, so the stored bytes
    // equal the speed and later transfers are added to that.
    EXPECT_EQ((*ranked)[0]->micros.load(), 1000000u);

    // The whole message has to match, or the failed probe of mirror 5 would be counted here as
    // well.
    const auto events = capture.sink().with_message("mirror");
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(events[k].level, tlog::Level::Info);
        EXPECT_EQ(*events[k].field("host"), (*ranked)[k]->host());
        EXPECT_EQ(*events[k].field("probe_bps"), std::to_string((*ranked)[k]->speed_key()));
    }
    const auto speed_request = server(1).requests("/" + kSpeedPath);
    ASSERT_EQ(speed_request.size(), 1u);
    // Both ends of the range are inclusive, so this asks for 1048576 bytes, one mebibyte.
    EXPECT_EQ(speed_request[0].header("Range"), "bytes=0-1048575");
    EXPECT_EQ(speed_request[0].header("User-Agent"), std::string(http::kGameUserAgent));
}

TEST_F(MirrorTest, AFullAnswerToTheRangedRequestIsMeasuredOnItsFirstMebibyte) {
    serve_toc(0);
    // The server sends the full 4 MiB although only the first mebibyte was requested.
    server(0).on("/" + kSpeedPath, Reply::bytes(std::string(4 << 20, 'x')));
    auto ranked = rank(std::nullopt, kSpeedPath).value();
    ASSERT_TRUE(ranked) << ranked.error().display();
    ASSERT_EQ(ranked->size(), 1u);
    const std::uint64_t key = (*ranked)[0]->speed_key();
    // The transfer counts as one microsecond. At least one mebibyte must be counted; the upper
    // bound allows for the last piece read going past it, but not for the full file.
    EXPECT_GE(key, std::uint64_t{1048576} * 1000000);
    EXPECT_LT(key, std::uint64_t{2 << 20} * 1000000);
}

TEST_F(MirrorTest, AFailedSpeedTestFallsBackToTheTableOfContentsTiming) {
    serve_toc(0); // the speed-test file is missing: 404
    serve_toc(1);
    server(1).on("/" + kSpeedPath, Reply::bytes(std::string(10, 'x')));
    auto ranked = rank(std::nullopt, kSpeedPath).value();
    ASSERT_TRUE(ranked) << ranked.error().display();
    ASSERT_EQ(hosts_of(*ranked), (std::vector<std::string>{host(0), host(1)}));
    // Mirror 0 keeps what its table of contents gave: the table's size in one microsecond. That is
    // more than the 10 bytes of mirror 1's speed test, so mirror 0 ranks first.
    EXPECT_EQ((*ranked)[0]->bytes.load(), kToc.size());
    EXPECT_EQ((*ranked)[0]->micros.load(), 1u);
    EXPECT_EQ((*ranked)[1]->speed_key(), 10u * 1000000);
}

TEST_F(MirrorTest, ASlowMirrorIsMeasuredWithinItsWindowAndRanksBelowAFastOne) {
    // The real clock is needed here, as a manual one would give the stalled transfer no duration.
    context.clock = system_clock();
    serve_toc(0);
    serve_toc(1);
    server(0).on("/" + kSpeedPath, Reply::bytes(std::string(1 << 20, 'x')).stall(65536));
    server(1).on("/" + kSpeedPath, Reply::bytes(std::string(1 << 20, 'x')));
    const auto start = std::chrono::steady_clock::now();
    auto ranked = rank(std::nullopt, kSpeedPath).value();
    ASSERT_TRUE(ranked) << ranked.error().display();
    EXPECT_EQ(hosts_of(*ranked), (std::vector<std::string>{host(1), host(0)}));
    // The stalled transfer is given up after 0.9 s: 64 KiB in about 0.9 s.
    EXPECT_LT((*ranked)[1]->speed_key(), 65536u * 10 / 8);
    EXPECT_GT((*ranked)[1]->speed_key(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST_F(MirrorTest, FailedAndInvalidHostsAreDroppedWithTheirErrorsLogged) {
    tovrin_test::ScopedCapture capture;
    serve_toc(0, Reply::bytes("stale table")); // wrong digest
    serve_toc(1, Reply::with_status(404));     // no current table
    serve_toc(2);                              // good
    serve_toc(3, Reply::bytes(kToc).cut(10));  // breaks off
    std::map<std::string, std::vector<std::string>> table;
    for (int i = 0; i < kMirrors; ++i) {
        table[host(i)] = {"127.0.0." + std::to_string(i + 1)};
    }
    // The invalid name must resolve, or it would be dropped before the probing and its error would
    // not be among the probe errors.
    table["bad_host!"] = {"127.0.0.50"};
    context.resolve = table_resolver(table);
    auto ranked = rank(std::string("bad_host!")).value();
    ASSERT_TRUE(ranked) << ranked.error().display();
    EXPECT_EQ(hosts_of(*ranked), std::vector<std::string>{host(2)});

    std::vector<std::string> errors;
    for (const auto& e : capture.sink().with_message("mirror probe failed")) {
        EXPECT_EQ(e.level, tlog::Level::Debug);
        errors.push_back(*e.field("error"));
    }
    // Mirrors 4 and 5 have no table at all (404); with bad_host! and mirrors 0, 1 and 3: six failures.
    ASSERT_EQ(errors.size(), 6u);
    const auto has = [&](std::string_view text) {
        return std::any_of(errors.begin(), errors.end(),
                           [&](const std::string& e) { return e.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("invalid CDN host bad_host!"));
    EXPECT_TRUE(has("MD5"));
    EXPECT_TRUE(has("404"));
}

TEST_F(MirrorTest, WithNoMirrorLeftTheLastProbeErrorOrNoUsableMirrorIsTheResult) {
    serve_toc(0, Reply::with_status(503));
    // With a single host that resolves, its 503 is sure to be the last probe error.
    context.resolve = table_resolver({{host(0), {"127.0.0.1"}}});
    auto failed = rank().value();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<NetError::Status>()) << failed.error().display();

    // Now no candidate is left to probe, so there is no probe error to return and the fixed local
    // error takes its place.
    context.resolve = table_resolver({});
    auto none = rank().value();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NetError(NetError::Local{"no content mirror is usable"}));
    EXPECT_EQ(none.error().display(), "no content mirror is usable");
}

// Waits until the manual clock has been asked to sleep for `d`.
bool asked_to_sleep(const tovrin_test::ManualClock& clock, Duration d) {
    // Moving the clock before the code has asked for its sleep would start the sleep at the later
    // time and shift the deadline. The tests therefore wait for this first. The duration must
    // match exactly.
    return eventually([&] {
        const auto sleeps = clock.sleeps();
        return std::find(sleeps.begin(), sleeps.end(), d) != sleeps.end();
    });
}

TEST_F(MirrorTest, AfterTheFirstSuccessTheOthersHaveTwoAndAHalfSeconds) {
    serve_toc(0);
    serve_toc(1, Reply::bytes(kToc).hanging());
    auto ranking = spawn(rt.executor(), rank_mirrors(std::nullopt, kRootKey, std::nullopt, 4, context));
    ASSERT_TRUE(asked_to_sleep(*clock, 2500ms));
    clock->advance(2400ms);
    // Real time passes here so that a ranking that ended too early has a chance to show it. 2.4 s
    // of the 2.5 s are used up; the next step adds the missing 0.1 s.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ranking.is_finished());
    clock->advance(100ms);
    auto ranked = block_on(rt.executor(), ranking.join()).value().value();
    ASSERT_TRUE(ranked) << ranked.error().display();
    EXPECT_EQ(hosts_of(*ranked), std::vector<std::string>{host(0)});
    EXPECT_TRUE(
        eventually([&] { return server(1).open_connections() == 0; })); // the hanging probe was dropped
}

TEST_F(MirrorTest, TheProbePhaseEndsEightSecondsAfterItsStartEvenAfterALateSuccess) {
    // Each promise holds back one server's answer until the test releases it. The shared future
    // can be copied, so the handler captures it by value.
    std::promise<void> release_late;
    auto late = release_late.get_future().share();
    std::promise<void> release_never;
    auto never = release_never.get_future().share();
    server(0).on(kTocPath, [never](const RecordedRequest&) {
        never.wait();
        return Reply::bytes(kToc);
    });
    server(1).on(kTocPath, [late](const RecordedRequest&) {
        late.wait();
        return Reply::bytes(kToc);
    });
    tovrin_test::ScopedCapture capture;
    auto ranking = spawn(rt.executor(), rank_mirrors(std::nullopt, kRootKey, std::nullopt, 4, context));
    ASSERT_TRUE(eventually([&] { return server(0).count(kTocPath) == 1 && server(1).count(kTocPath) == 1; }));
    // The other four mirrors have no table; their failures must be in before the clock moves, or one
    // arriving late would also make the ranking wait for what is left of the 8 s.
    ASSERT_TRUE(eventually([&] { return capture.sink().with_message("mirror probe failed").size() == 4; }));
    // The clock moves before the answer is released, so the success counts at 7.9 s.
    clock->advance(7900ms);
    release_late.set_value();
    // The late success moves the deadline to min(8 s, 7.9 s + 2.5 s): 0.1 s from now.
    ASSERT_TRUE(asked_to_sleep(*clock, 100ms));
    EXPECT_FALSE(ranking.is_finished());
    clock->advance(100ms);
    auto ranked = block_on(rt.executor(), ranking.join()).value().value();
    // Server 0's handler is still waiting for this, and it has to return before the server can
    // finish.
    release_never.set_value();
    ASSERT_TRUE(ranked) << ranked.error().display();
    EXPECT_EQ(hosts_of(*ranked), std::vector<std::string>{host(1)});
}

TEST_F(MirrorTest, ATableOfContentsThatTakesTooLongFailsTheProbeWithStatus408) {
    serve_toc(0, Reply::bytes(kToc).hanging());
    // Calls the probe directly, without the ranking around it, so the sleep awaited next belongs
    // to the probe's own time limit.
    auto probe = spawn(rt.executor(), probe_mirror(host(0), kRootKey, std::nullopt, 4, context));
    ASSERT_TRUE(asked_to_sleep(*clock, 8s));
    clock->advance(8s);
    auto result = block_on(rt.executor(), probe.join()).value().value();
    ASSERT_FALSE(result);
    // The server sent no such status. A timeout is reported as if the host had answered 408.
    EXPECT_EQ(result.error(), NetError(NetError::Status{host(0), 408}));
    EXPECT_NE(result.error().display().find("408"), std::string::npos);
}

TEST_F(MirrorTest, EqualSpeedsKeepTheOrderInWhichTheProbesFinished) {
    // Without a speed test and with the clock standing still, equal tables give equal keys. The answers
    // come a second apart, so that a loaded machine still finishes the probes in that order.
    for (const auto& delays : {std::vector<int>{0, 1000, 2000}, std::vector<int>{2000, 0, 1000}}) {
        for (int i = 0; i < 3; ++i) {
            // The delay passes in real time while the manual clock stands still, so it decides the
            // order of finishing without changing the measured speed.
            serve_toc(i, Reply::bytes(kToc).delayed(std::chrono::milliseconds(delays[i])));
        }
        auto ranked = rank().value();
        ASSERT_TRUE(ranked) << ranked.error().display();
        std::vector<int> order{0, 1, 2};
        // The delays 2000, 0 and 1000 give the order 1, 2, 0. This second round shows that
        // finishing order decides, not the order of the hosts.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return delays[a] < delays[b]; });
        EXPECT_EQ(hosts_of(*ranked),
                  (std::vector<std::string>{host(order[0]), host(order[1]), host(order[2])}));
        for (const auto& m : *ranked) {
            EXPECT_EQ(m->speed_key(), kToc.size() * 1000000);
        }
    }
}

TEST_F(MirrorTest, AbortingTheRankingDropsEveryProbe) {
    for (int i = 0; i < 3; ++i) {
        serve_toc(i, Reply::bytes(kToc).hanging());
    }
    auto ranking = spawn(rt.executor(), rank_mirrors(std::nullopt, kRootKey, std::nullopt, 4, context));
    // The requests must have arrived before the abort. Otherwise there might be no open connection
    // yet, and the check at the end would prove nothing.
    ASSERT_TRUE(eventually([&] {
        return server(0).count(kTocPath) + server(1).count(kTocPath) + server(2).count(kTocPath) == 3;
    }));
    ranking.abort();
    auto joined = block_on(rt.executor(), ranking.join()).value();
    // An aborted task joins without a value.
    EXPECT_FALSE(joined);
    EXPECT_TRUE(eventually([&] {
        return server(0).open_connections() + server(1).open_connections() + server(2).open_connections() ==
               0;
    }));
}

// ------------------------------------------------------------------------------------ fastest, fetch

TEST_F(MirrorTest, SortingAndTheFastestMirrorFollowTheirTieRules) {
    Mirrors mirrors{mirror_for(0, 10, 1), mirror_for(1, 30, 1), mirror_for(2, 10, 1), mirror_for(3, 30, 1)};
    Mirrors sorted = mirrors;
    sort_by_speed(sorted);
    // Equal keys keep their order when sorted, so 1 comes before 3 and 0 before 2.
    // fastest_mirror() breaks the same tie the other way.
    EXPECT_EQ(hosts_of(sorted), (std::vector<std::string>{host(1), host(3), host(0), host(2)}));
    EXPECT_EQ(fastest_mirror(mirrors)->host(), host(3)); // the later of two equal keys
    // A mirror marked failed is passed over, whatever its key. Once that holds for the whole list,
    // the result is null, as for an empty list.
    mirrors[3]->failed = true;
    EXPECT_EQ(fastest_mirror(mirrors)->host(), host(1));
    for (auto& m : mirrors) {
        m->failed = true;
    }
    EXPECT_EQ(fastest_mirror(mirrors), nullptr);
    EXPECT_EQ(fastest_mirror({}), nullptr);
    // A mirror with nothing measured has 0 bytes in 0 microseconds, which gives the key 0 and not
    // a division by zero.
    EXPECT_EQ(mirror_for(4)->speed_key(), 0u);
}

TEST_F(MirrorTest, AFetchMovesOnToTheNextMirrorOnNotFoundAndOnFailures) {
    context.clock = std::make_shared<tovrin_test::ManualClock>(true); // retries wait without waiting
    const std::string body = "file body";
    const Md5Digest md5 = md5_digest(body);
    const std::string path = "cdndata/a/b.txt." + md5_display(md5) + ".nz";
    server(0).on("/" + path, Reply::with_status(404));
    server(1).on("/" + path, Reply::with_status(500));
    // This answer arrives with a good status but fails the digest, so it is tried again like a
    // server error.
    server(2).on("/" + path, Reply::bytes("not the body"));
    server(3).on("/" + path, Reply::bytes(body));
    server(4).on("/" + path, Reply::bytes(body));
    // Fastest first: 0, 1, 2, 3 (4 is slower than 3; 5 is marked failed).
    Mirrors mirrors{mirror_for(4, 1, 1), mirror_for(2, 3, 1), mirror_for(3, 2, 1),
                    mirror_for(0, 5, 1), mirror_for(1, 4, 1), mirror_for(5, 9, 1)};
    mirrors[5]->failed = true;
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto fetched = block_on(rt.executor(), fetch_from_mirrors(mirrors, path, progress, md5, context)).value();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, body);
    EXPECT_EQ(server(0).count("/" + path), 1u); // 404 is not retried
    // A server error and a wrong body each get three attempts before the next mirror is tried.
    EXPECT_EQ(server(1).count("/" + path), 3u);
    EXPECT_EQ(server(2).count("/" + path), 3u);
    EXPECT_EQ(server(3).count("/" + path), 1u);
    // Mirror 3 has already delivered the file, so the slower mirror 4 is not asked.
    EXPECT_EQ(server(4).count("/" + path), 0u);
    EXPECT_EQ(server(5).count("/" + path), 0u);
    // The wrong bodies from mirror 2 leave no trace in the progress; only the accepted body
    // counts.
    EXPECT_EQ(progress->load(), body.size());
    // The transfer is added to the 2 bytes and 1 microsecond the mirror started with, so its speed
    // key follows later downloads. With the clock standing still the transfer counts as one
    // microsecond.
    EXPECT_EQ(mirrors[2]->bytes.load(), 2 + body.size());
    EXPECT_EQ(mirrors[2]->micros.load(), 1u + 1u);
    EXPECT_FALSE(mirrors[3]->failed.load()); // a fetch never marks a mirror failed
}

TEST_F(MirrorTest, AFetchReturnsTheLastErrorOrNoUsableMirrorWithoutARequest) {
    context.clock = std::make_shared<tovrin_test::ManualClock>(true);
    const Md5Digest md5 = md5_digest("x");
    server(0).on("/f", Reply::with_status(500));
    server(1).on("/f", Reply::with_status(404));
    // Equal keys: the earlier mirror is tried first, so the 404 is the last error.
    Mirrors mirrors{mirror_for(0, 1, 1), mirror_for(1, 1, 1)};
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto failed = block_on(rt.executor(), fetch_from_mirrors(mirrors, "f", progress, md5, context)).value();
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<NetError::Status>());
    EXPECT_EQ(failed.error().get_if<NetError::Status>()->status, 404);

    for (auto& m : mirrors) {
        m->failed = true;
    }
    // Mirror 0 was asked in the first fetch, so its record is cleared to show that the second one
    // sends it nothing.
    server(0).clear_requests();
    auto none = block_on(rt.executor(), fetch_from_mirrors(mirrors, "f", progress, md5, context)).value();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "no content mirror is usable");
    EXPECT_EQ(server(0).requests().size(), 0u);
    // An empty list ends in the same error as a list in which the mirrors have failed.
    auto empty = block_on(rt.executor(), fetch_from_mirrors({}, "f", progress, md5, context)).value();
    EXPECT_EQ(empty.error(), no_usable_mirror());
}

} // namespace
