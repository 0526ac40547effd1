// fetch_cdn_file against the local HTTPS server: MD5 check, size cap, retries with their waits (through a
// manual clock, and once in real time), the byte counter, and the one connection cache of a mirror; and
// fetch_cdn_file_into, which hands the body to a target as it arrives.
#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "net/http/http.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace tovrin_net;
using namespace tovrin_net::http;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
using tovrin_test::HttpsServer;
using tovrin_test::RecordedRequest;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;
namespace tlog = tovrin_core::log;

namespace {

// Each test scripts answers for a path on the local server, runs a fetch on the fixture's runtime,
// and then compares what came back with three records: the requests the server saw, the sleeps the
// clock noted and the shared byte counter. Tests that look at a fetch in flight spawn it, poll
// with eventually until the counter shows how far it got, and then abort or release it. The
// streaming half adds a fourth record, Seen, which the test and the targets of a fetch share under
// one mutex. Scripts and flags have to be set before the fetch starts.
constexpr const char* kBase = "https://cdn.drakensang.com/";

// The members build on each other in the order they are declared: the network needs the server,
// the services record needs the network and the clock, and the endpoint needs the runtime and that
// record. Moving one above what it uses would read it before it is constructed. Destruction runs
// the other way, so the endpoint goes before the runtime.
class CdnFetchTest : public ::testing::Test {
  protected:
    Runtime rt{2};
    HttpsServer server;
    ScopedTestNetwork net{server};
    std::shared_ptr<tovrin_test::ManualClock> clock = std::make_shared<tovrin_test::ManualClock>(true);
    // This record keeps the clock it is built with. A test that later replaces `clock` changes
    // what fetch() uses, but not what the direct calls with `services` use.
    services::Services services = with_clock(clock);
    // Shared and atomic because the fetches add to it on the runtime while the test thread reads
    // it.
    ByteCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Runs while the fixture is being constructed. EXPECT is used since ASSERT returns without a
    // value and so cannot stand in a lambda that returns one.
    std::shared_ptr<CdnEndpoint> endpoint = [this] {
        auto e = build_cdn_endpoint(rt.executor(), "cdn.drakensang.com", 4, services);
        EXPECT_TRUE(e.has_value());
        return *e;
    }();

    // The test network's record with another clock.
    services::Services with_clock(std::shared_ptr<Clock> other) const {
        // Changes a copy, so the network's own record keeps its clock for other users.
        services::Services copy = net.services();
        copy.clock = std::move(other);
        return copy;
    }

    // Runs one fetch to its end on the calling thread. The outer value() unwraps what block_on
    // returns; the fetch's own success or error is handed back for the test to judge. A null
    // `other_clock` means the fixture's clock.
    std::expected<std::string, NetError> fetch(std::string path, const Md5Digest& md5, std::uint32_t attempts,
                                               std::shared_ptr<Clock> other_clock = nullptr) {
        // Built anew for each call, so a test may swap `clock` between fetches and read only the
        // sleeps of the latest one.
        const services::Services chosen = with_clock(other_clock ? other_clock : clock);
        return block_on(rt.executor(),
                        fetch_cdn_file(endpoint, std::move(path), md5, counter, attempts, chosen))
            .value();
    }
};

TEST_F(CdnFetchTest, AFileWithItsMd5IsReturnedAndCounted) {
    const std::string data = "bundle bytes \x00\x01\xff";
    server.on("/cdndata/a/file.bin", Reply::bytes(data));
    auto result = fetch("cdndata/a/file.bin", md5_digest(data), 3);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, data);
    EXPECT_EQ(counter->load(), data.size());
    const auto r = server.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method, "GET");
    EXPECT_EQ(r[0].target, "/cdndata/a/file.bin");
    EXPECT_EQ(r[0].host, "cdn.drakensang.com");
    // The first attempt succeeded, and a wait belongs only between two attempts.
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(CdnFetchTest, StatusesAreRetriedOnlyWhereTheRulesSay) {
    struct Case {
        int status;
        // 3 means the status was retried until the attempts ran out, 1 that the first answer was
        // final.
        std::size_t requests; // with attempts 3
    };
    // The five retried statuses are 408, 429 and three of the 5xx. 206 and 204 are in the success
    // range, yet they are errors here and not worth another try: a body is accepted only if its
    // status says it is the whole file.
    for (const Case c : {Case{503, 3}, Case{500, 3}, Case{502, 3}, Case{408, 3}, Case{429, 3}, Case{404, 1},
                         Case{403, 1}, Case{206, 1}, Case{204, 1}, Case{301, 1}}) {
        // The cases share the path /s, so the count of one must not run into the next.
        server.clear_requests();
        // A new clock starts with an empty list of sleeps, which lets the waits below be compared
        // as a whole list.
        clock = std::make_shared<tovrin_test::ManualClock>(true);
        // A 301 without a Location is an answer of its own, not a redirect.
        server.on("/s", Reply::with_status(c.status, c.status == 204 ? "" : "body"));
        auto result = fetch("s", md5_digest("body"), 3);
        ASSERT_FALSE(result) << c.status;
        const auto* status = result.error().get_if<NetError::Status>();
        ASSERT_NE(status, nullptr) << result.error().display();
        EXPECT_EQ(status->status, c.status);
        EXPECT_EQ(result.error().display(),
                  std::string(kBase) + "s answered HTTP " + std::to_string(c.status));
        EXPECT_EQ(server.count("/s"), c.requests) << c.status;
        // Three requests have two gaps: 500 ms before the second and 1000 ms before the third.
        // Nothing is waited after the last, as no attempt follows it.
        const std::vector<Duration> waits =
            c.requests == 3 ? std::vector<Duration>{500ms, 1000ms} : std::vector<Duration>{};
        EXPECT_EQ(clock->sleeps(), waits) << c.status;
        // The body of an error answer must leave no trace in the counter, which stands for file
        // bytes.
        EXPECT_EQ(counter->load(), 0u);
    }
}

TEST_F(CdnFetchTest, BackOffDoublesUpToTheAttemptsGiven) {
    server.on("/busy", Reply::with_status(503));
    auto result = fetch("busy", md5_digest(""), 5);
    ASSERT_FALSE(result);
    EXPECT_EQ(server.count("/busy"), 5u);
    // Five attempts have four gaps, each twice the one before it. A fifth value of 8000 ms would
    // mean a pointless wait after the final failure.
    EXPECT_EQ(clock->sleeps(), (std::vector<Duration>{500ms, 1000ms, 2000ms, 4000ms}));
    // Zero attempts still make one.
    server.clear_requests();
    // The digest plays no part here: the 503 settles the result before a body could be compared.
    EXPECT_FALSE(fetch("busy", md5_digest(""), 0));
    EXPECT_EQ(server.count("/busy"), 1u);
}

TEST_F(CdnFetchTest, TheRetryWaitsAreRealWithTheSystemClock) {
    server.on_sequence("/later", {Reply::with_status(503), Reply::bytes("ok")});
    const auto start = std::chrono::steady_clock::now();
    // The explicit clock takes the place of the manual one for this fetch, so the 500 ms before
    // the second attempt really pass.
    auto result = fetch("later", md5_digest("ok"), 2, system_clock());
    ASSERT_TRUE(result) << result.error().display();
    // Only a lower bound: a loaded machine may take longer, but it must never take less.
    // steady_clock is used because changes to the wall clock do not move it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(server.count("/later"), 2u);
}

TEST_F(CdnFetchTest, AnMd5MismatchIsRetriedThenReportedWithBothDigests) {
    // Has to exist before the fetch, or the events logged during it are not captured.
    tovrin_test::ScopedCapture capture;
    server.on("/bad", Reply::bytes("not what you wanted"));
    const Md5Digest expected = md5_digest("what you wanted");
    auto result = fetch("bad", expected, 3);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<NetError::Md5Mismatch>());
    EXPECT_EQ(result.error().display(), std::string(kBase) + "bad: MD5 " +
                                            md5_display(md5_digest("not what you wanted")) +
                                            " does not match " + md5_display(expected));
    EXPECT_EQ(server.count("/bad"), 3u);
    // Each attempt received its whole body, so the bytes of all three must have been taken back
    // off.
    EXPECT_EQ(counter->load(), 0u);
    const auto events = capture.sink().with_message("retrying");
    // Three attempts log two events. The third failure is returned to the caller instead of being
    // announced as a retry.
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].level, tlog::Level::Debug);
        EXPECT_EQ(events[i].target, "tovrin_net::http");
        EXPECT_EQ(*events[i].field("path"), "bad");
        // The field counts attempts from 1 and names the one that just failed, so the event at
        // index 0 carries "1".
        EXPECT_EQ(*events[i].field("attempt"), std::to_string(i + 1));
        // The server gives the same body each time, so the error of an early attempt reads the
        // same as the final one and can be compared with it.
        EXPECT_EQ(*events[i].field("error"), result.error().display());
    }
}

TEST_F(CdnFetchTest, SmallAndLargeBodiesAreCheckedAgainstTheirMd5) {
    // A large body is hashed once it is whole, a small one as it arrives: both must be checked.
    for (const std::size_t size : {std::size_t{1000}, std::size_t{3} * 1024 * 1024}) {
        SCOPED_TRACE(size);
        const std::string good(size, 'g');
        std::string bad = good;
        // One byte in the middle differs and the length stays the same, so neither the length nor
        // the start or end of the body gives it away; only the digest can.
        bad[size / 2] = 'b';
        const std::string name = "f" + std::to_string(size);
        server.on("/" + name, Reply::bytes(good));
        server.on("/bad" + name, Reply::bytes(bad));
        // The counter belongs to the fixture and still holds the size of the previous round, while
        // the checks below compare absolute values.
        counter->store(0);
        auto fetched = fetch(name, md5_digest(good), 1);
        ASSERT_TRUE(fetched) << fetched.error().display();
        EXPECT_EQ(*fetched, good);
        EXPECT_EQ(counter->load(), size);
        // Uses the digest of the good body on purpose. Two attempts show that the mismatch is
        // retried on both paths.
        auto refused = fetch("bad" + name, md5_digest(good), 2);
        ASSERT_FALSE(refused);
        const auto* mismatch = refused.error().get_if<NetError::Md5Mismatch>();
        ASSERT_NE(mismatch, nullptr) << refused.error().display();
        // The error carries the digest of the bytes that arrived, not just the one that was asked
        // for.
        EXPECT_EQ(mismatch->actual, md5_digest(bad));
        EXPECT_EQ(server.count("/bad" + name), 2u);
        EXPECT_EQ(counter->load(), size); // the refused body's bytes were given back
    }
}

TEST_F(CdnFetchTest, ABodyCutShortIsCountedBackAndRetried) {
    const std::string data(3 << 20, 'q');
    // The first request gets 1 MiB of the 3 MiB and then a broken connection, the second gets
    // everything. The retry starts the body again from its first byte, so the partial one must not
    // be joined to it.
    server.on_sequence("/big", {Reply::bytes(data).cut(1 << 20), Reply::bytes(data)});
    auto result = fetch("big", md5_digest(data), 2);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->size(), data.size());
    EXPECT_EQ(counter->load(), data.size()); // not size + 1 MiB
    EXPECT_EQ(server.count("/big"), 2u);
    EXPECT_EQ(clock->sleeps(), std::vector<Duration>{500ms});
}

TEST_F(CdnFetchTest, ABrokenBodyOnTheLastAttemptIsARequestErrorAndLeavesTheCounter) {
    // A start value other than zero tells subtracting one's own bytes apart from resetting the
    // counter: a reset would leave 0 instead of 1000.
    counter->store(1000); // bytes of other fetches
    server.on("/cut", Reply::bytes(std::string(1 << 20, 'c')).cut(300000));
    auto result = fetch("cut", md5_digest(std::string(1 << 20, 'c')), 2);
    ASSERT_FALSE(result);
    // With no attempt left, the broken transfer is reported as what it is. It is not reported as
    // an MD5 mismatch, although the bytes that did arrive would not match either.
    EXPECT_TRUE(result.error().is<NetError::Request>());
    EXPECT_TRUE(result.error().display().starts_with(std::string("request to ") + kBase + "cut failed: "))
        << result.error().display();
    EXPECT_EQ(counter->load(), 1000u);
    EXPECT_EQ(server.count("/cut"), 2u);
}

TEST_F(CdnFetchTest, AnAbortedFetchGivesBackExactlyTheBytesItCounted) {
    counter->store(1000); // bytes of other fetches
    // Stalling after a fixed 300000 bytes keeps the fetch in flight with a known amount counted,
    // which gives the abort an exact moment to hit.
    server.on("/held", Reply::bytes(std::string(1 << 20, 'h')).stall(300000));
    auto task = spawn(rt.executor(), fetch_cdn_file(endpoint, "held", md5_digest("x"), counter, 3, services));
    // Polled, since the bytes arrive on the runtime while this thread waits. 1000 from before plus
    // 300000 received makes 301000.
    ASSERT_TRUE(tovrin_test::eventually([&] { return counter->load() == 1000u + 300000u; }));
    task.abort();
    // The join of an aborted task yields no result, which is how an abort differs from a fetch
    // that failed with an error.
    EXPECT_FALSE(block_on(rt.executor(), task.join()).value());
    // Polled again, so the test does not depend on the bytes being given back before the join
    // returns.
    EXPECT_TRUE(tovrin_test::eventually([&] { return counter->load() == 1000u; }));
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(CdnFetchTest, ABodyOverTheCapIsTooLargeAndNotRetried) {
    counter->store(7);
    // One byte past the cap is the smallest body that has to be refused.
    server.on("/huge", Reply().filled(std::size_t{kSizeCap} + 1));
    auto result = fetch("huge", md5_digest(""), 3);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), NetError(NetError::TooLarge{std::string(kBase) + "huge"}));
    EXPECT_EQ(result.error().display(), std::string(kBase) + "huge sent more data than any game file holds");
    // A body that is too large would be too large again, so the two attempts left over are not
    // spent on it.
    EXPECT_EQ(server.count("/huge"), 1u);
    EXPECT_EQ(counter->load(), 7u);
}

TEST_F(CdnFetchTest, PathsThatLeaveTheMirrorOrDoNotResolveAreRefusedUnsent) {
    // The absolute URLs among these differ from the mirror in scheme, host or port; for example
    // the third has the right host but http instead of https. The first has no scheme and would
    // take the mirror's, yet it names another host. "a b" holds a raw space.
    for (const std::string path :
         {"//evil.example/x", "https://evil.example/x", "http://cdn.drakensang.com/x",
          "https://cdn.drakensang.com:8443/x", "a b", "ftp://cdn.drakensang.com/"}) {
        auto result = fetch(path, md5_digest(""), 3);
        ASSERT_FALSE(result) << path;
        // The error quotes the path as the caller gave it, not a resolved or escaped form.
        EXPECT_EQ(result.error(), NetError(NetError::Unexpected{"invalid CDN path " + path}));
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(CdnFetchTest, AnEmptyPoolHasNoConnectionAndIsNotRetried) {
    // A default pool holds no clients. The endpoint is put together by hand because
    // build_cdn_endpoint would fill the pool.
    auto empty = std::make_shared<CdnEndpoint>(CdnEndpoint{*Url::parse(kBase), ClientPool(), nullptr});
    auto result =
        block_on(rt.executor(), fetch_cdn_file(empty, "x", md5_digest(""), counter, 3, services)).value();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), NetError(NetError::Unexpected{"CDN without a connection"}));
    // Another attempt would find the same empty pool, so the three attempts allowed bring no wait.
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(CdnFetchTest, FetchesOfAMirrorShareOneConnectionCache) {
    server.on("/f", Reply::bytes("f"));
    ASSERT_EQ(endpoint->pool.clients.size(), kPoolClients);
    // The fetches run strictly one after another, since fetch() blocks. The connection is
    // therefore idle again each time the next one starts.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(fetch("f", md5_digest("f"), 1));
    }
    const auto r = server.requests("/f");
    ASSERT_EQ(r.size(), 9u);
    // One after the other, every fetch finds the connection the first one left open.
    for (const auto& request : r) {
        EXPECT_EQ(request.connection, r[0].connection);
    }
    EXPECT_EQ(server.connections_accepted(), 1u);
    // `next` moved on once for each fetch while the server accepted a single connection. The reuse
    // therefore comes from the cache that the clients share and not from one client being picked
    // each time.
    EXPECT_EQ(endpoint->pool.next.load(), 9u);
}

TEST_F(CdnFetchTest, ParallelFetchesOpenNoMoreConnectionsThanAsked) {
    // Long enough answers that many fetches overlap; the endpoint was built for 4 downloads in flight.
    const std::string body(256 * 1024, 'p');
    // `body` is captured by reference, so it has to outlive the answers. 256 KiB in pieces of 64
    // KiB makes four pieces with 5 ms between them.
    server.otherwise([&](const RecordedRequest&) { return Reply::bytes(body).trickled(64 * 1024, 5ms); });
    // The task refers to locals of the test. That holds because the join below waits for it before
    // they go out of scope.
    auto fetches = spawn(rt.executor(), [&]() -> Task<std::size_t> {
        TaskGroup<std::expected<std::string, NetError>> group(co_await asio::this_coro::executor);
        for (int i = 0; i < 24; ++i) {
            group.spawn(
                fetch_cdn_file(endpoint, "p/" + std::to_string(i), md5_digest(body), counter, 1, services));
        }
        auto joined = group.join();
        auto results = co_await std::move(joined);
        std::size_t ok = 0;
        for (const auto& r : results) {
            // Parsed as (r && *r == body) ? 1 : 0. The test of `r` comes first, so the value of a
            // failed fetch is not read.
            ok += r && *r == body ? 1 : 0;
        }
        co_return ok;
    });
    EXPECT_EQ(block_on(rt.executor(), fetches.join()).value(), 24u);
    EXPECT_EQ(server.requests().size(), 24u);
    // An upper bound only: the pool may manage with fewer than four, but 24 fetches at once must
    // not open a fifth.
    EXPECT_LE(server.connections_accepted(), 4u);
}

TEST_F(CdnFetchTest, AnInvalidMirrorHostIsRefused) {
    // A space and a slash cannot stand in a host name, so the endpoint fails while it is built and
    // no fetch is needed to find out.
    auto e = build_cdn_endpoint(rt.executor(), "bad host/", 4, services);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), NetError(NetError::Unexpected{"invalid CDN host bad host/"}));
}

// ------------------------------------------------------------------------------------- into a target

// What the targets of one fetch saw, shared by all of them.
struct Seen {
    // Guards the fields below. Targets write on the runtime while the test reads, so tests go
    // through locked() once a fetch is running.
    std::mutex mutex;
    // Signalled after `closed` has been cleared, to wake a write that is waiting for it.
    std::condition_variable opened;
    bool closed = false; // writes wait while set
    std::string written; // by the latest target
    // Each target ends up in exactly one of the two counts that follow: once all are gone, made
    // equals finished plus dropped. Two made and one finished means one was dropped.
    int made = 0;
    int finished = 0;
    int dropped = 0;
    std::optional<NetError> write_error; // every write fails with it when set

    // Runs `f` under the mutex and returns its result by value, so nothing read this way refers to
    // guarded data afterwards. `f` must not call locked() again: the mutex is not recursive and
    // the thread would block itself.
    template <class F> auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

// Records into Seen what a fetch does with a target. It holds a share of Seen, so one that
// outlives the test's own pointer still has somewhere to count its end.
class RecordingTarget final : public BodyTarget {
  public:
    explicit RecordingTarget(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    // A target destroyed without a finish counts as dropped. This is the only sign the fetch gives
    // of having given up on it.
    ~RecordingTarget() override {
        if (!finished_) {
            seen_->locked([&] { return ++seen_->dropped; });
        }
    }
    std::expected<void, NetError> write(std::string_view piece) override {
        std::unique_lock lock(seen_->mutex);
        // Waiting releases the mutex, so the test can still read Seen and open the gate while a
        // write is stuck. The predicate is tested again after each wake-up, which covers spurious
        // ones.
        seen_->opened.wait(lock, [&] { return !seen_->closed; });
        // Checked before the append, so a failing target records none of the piece.
        if (seen_->write_error) {
            return std::unexpected(*seen_->write_error);
        }
        seen_->written.append(piece);
        return {};
    }
    std::expected<void, NetError> finish() override {
        // Set before the target can be destroyed, so that the destructor does not count a finished
        // target as dropped as well.
        finished_ = true;
        seen_->locked([&] { return ++seen_->finished; });
        return {};
    }

  private:
    std::shared_ptr<Seen> seen_;
    bool finished_ = false;
};

// The bytes vary, so a piece that is lost, repeated or swapped changes the comparison; a body of
// one repeated letter would hide a swap. A fixed seed yields the same bytes on every run. The cast
// keeps the low eight bits of each number.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen());
    }
    return out;
}

// fetch_cdn_file_into: what a target sees (every byte in order, a finish only after a matching MD5, a fresh
// target per attempt, a dropped one on every failure or abort), and which error wins when both the body and
// the target fail.
class CdnStreamTest : public CdnFetchTest {
  protected:
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    // Returns the function the fetch calls whenever it needs a target. It captures the `seen` of
    // this moment, so a test that replaces `seen` must do it before calling maker().
    BodyTargetMaker maker() {
        return [seen = seen]() -> std::expected<std::unique_ptr<BodyTarget>, NetError> {
            seen->locked([&] {
                // Clearing here makes `written` hold the latest target's bytes alone, so a retry
                // that carried on an old body would show.
                seen->written.clear();
                return ++seen->made;
            });
            return std::make_unique<RecordingTarget>(seen);
        };
    }

    // A mismatch, a failing target, and both, for one body. `whole_first`: the body is small, so it is
    // checked whole before anything is written, and a mismatch makes no target at all.
    void check_failures(const std::string& body, bool whole_first);

    // The streaming counterpart of fetch(): success is the number of bytes, since the body itself
    // went to the target.
    std::expected<std::uint64_t, NetError> fetch_into(std::string path, const Md5Digest& md5,
                                                      std::uint32_t attempts) {
        return block_on(rt.executor(), fetch_cdn_file_into(endpoint, std::move(path), md5, counter, attempts,
                                                           services, maker()))
            .value();
    }
};

TEST_F(CdnStreamTest, EveryBodyGoesIntoOneTargetWholeAndInOrder) {
    // Empty; announced small, so gathered whole (one piece, several, the most, one byte more); exactly one
    // hand-off, one byte more, many.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{40000},
                                   std::size_t{64} << 10, (std::size_t{64} << 10) + 1, std::size_t{256} << 10,
                                   (std::size_t{256} << 10) + 1, std::size_t{3} << 20}) {
        // A fresh record for each size lets the counts below be absolute.
        seen = std::make_shared<Seen>();
        counter->store(0);
        const std::string body = random_bytes(size, static_cast<unsigned>(size));
        server.on("/f", Reply::bytes(body));
        auto result = fetch_into("f", md5_digest(body), 1);
        ASSERT_TRUE(result) << size << ": " << result.error().display();
        // An empty body counts as a success too: the result is 0, and one target is still made and
        // finished, so that an empty file comes into being.
        EXPECT_EQ(*result, size);
        EXPECT_EQ(counter->load(), size);
        seen->locked([&] {
            EXPECT_EQ(seen->written.size(), body.size());
            // Compared inside EXPECT_TRUE so that a failure prints the message instead of
            // megabytes of binary data.
            EXPECT_TRUE(seen->written == body) << size << ": the target got other bytes, or out of order";
            EXPECT_EQ(seen->made, 1) << size;
            EXPECT_EQ(seen->finished, 1) << size;
            EXPECT_EQ(seen->dropped, 0) << size;
            return 0;
        });
    }
}

TEST_F(CdnStreamTest, AMismatchOrAFailedTargetDropsTheTargetAndOnlyTheMismatchIsRetried) {
    // 40000 bytes take the path that checks first and writes afterwards; 1 MiB takes the one that
    // writes while the body is still arriving.
    for (const auto& [size, whole_first] :
         {std::pair{std::size_t{40000}, true}, std::pair{std::size_t{1} << 20, false}}) {
        SCOPED_TRACE(size);
        check_failures(random_bytes(size, 7), whole_first);
    }
}

TEST_F(CdnStreamTest, ABodyCutShortIsDroppedAndTheNextAttemptStartsAFreshTarget) {
    // A small body is gathered whole and checked once complete: the cut attempt's must never reach a target.
    // A large one goes through the lane.
    for (const auto& [size, cut] : {std::pair{std::size_t{50000}, std::size_t{20000}},
                                    std::pair{std::size_t{2} << 20, std::size_t{700000}}}) {
        SCOPED_TRACE(size);
        seen = std::make_shared<Seen>();
        counter->store(0);
        const std::string body = random_bytes(size, 9);
        // The first attempt gets only `cut` bytes and the second the whole body, so the digest can
        // match only if nothing of the first is mixed in.
        server.on_sequence("/h", {Reply::bytes(body).cut(cut), Reply::bytes(body)});
        auto result = fetch_into("h", md5_digest(body), 2);
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(counter->load(), body.size());
        seen->locked([&] {
            // The cut attempt made a target only if its lane took a piece before the cut was known; if it
            // did, that target went unfinished.
            EXPECT_GE(seen->made, 1);
            // Only the last target may be finished. If one was made none is dropped, and if two
            // were made the first is.
            EXPECT_EQ(seen->dropped, seen->made - 1);
            EXPECT_EQ(seen->finished, 1);
            EXPECT_TRUE(seen->written == body) << "the last target must hold the second attempt's body alone";
            return 0;
        });
    }
}

TEST_F(CdnStreamTest, AnAbortedSmallFetchMakesNoTargetAndGivesBackItsBytes) {
    server.on("/held", Reply::bytes(random_bytes(50000, 3)).stall(30000));
    auto task = spawn(rt.executor(),
                      fetch_cdn_file_into(endpoint, "held", md5_digest("x"), counter, 3, services, maker()));
    // The bytes are counted as they arrive, before any target exists, so an abort has 30000 of
    // them to give back here.
    ASSERT_TRUE(tovrin_test::eventually([&] { return counter->load() == 30000u; }));
    task.abort();
    EXPECT_FALSE(block_on(rt.executor(), task.join()).value());
    EXPECT_TRUE(tovrin_test::eventually([&] { return counter->load() == 0u; }));
    // A small body is written by the task that awaits it, once whole: nothing was.
    seen->locked([&] {
        EXPECT_EQ(seen->made, 0);
        EXPECT_EQ(seen->finished, 0);
        return 0;
    });
}

void CdnStreamTest::check_failures(const std::string& body, bool whole_first) {
    // An error the fetch does not produce itself, so finding it in the result proves that it came
    // from the target.
    const NetError disk_full{NetError::Unexpected{"disk full"}};
    struct Case {
        const char* name;
        bool right_md5;
        bool write_fails;
        std::size_t requests; // of 2 attempts
        bool mismatch;        // else the target's error
    };
    // A wrong digest may come from a bad transfer, so both attempts are used. A target that cannot
    // write would fail again, so one request is enough. When both happen the mismatch is reported
    // and retried, which means a failed write does not settle the outcome before the digest is
    // known.
    for (const Case c : {Case{"mismatch", false, false, 2, true}, Case{"target fails", true, true, 1, false},
                         Case{"both: the mismatch wins", false, true, 2, true}}) {
        seen = std::make_shared<Seen>();
        if (c.write_fails) {
            // Set without the lock, as no target of this record exists yet.
            seen->write_error = disk_full;
        }
        counter->store(5);
        server.clear_requests();
        server.on("/g", Reply::bytes(body));
        auto result = fetch_into("g", c.right_md5 ? md5_digest(body) : md5_digest("other"), 2);
        ASSERT_FALSE(result) << c.name;
        if (c.mismatch) {
            EXPECT_TRUE(result.error().is<NetError::Md5Mismatch>())
                << c.name << ": " << result.error().display();
        } else {
            EXPECT_EQ(result.error(), disk_full) << c.name;
        }
        EXPECT_EQ(server.count("/g"), c.requests) << c.name;
        EXPECT_EQ(counter->load(), 5u) << c.name;
        seen->locked([&] {
            // A target for each attempt, or for none of a small body that never matched.
            const int made = whole_first && c.mismatch ? 0 : static_cast<int>(c.requests);
            // Worked out for two attempts: a small body that mismatches makes 0 targets, a large
            // one makes 2, and a failing target with the right digest makes 1 for either size.
            EXPECT_EQ(seen->made, made) << c.name;
            EXPECT_EQ(seen->finished, 0) << c.name;
            // None was finished, so every target made must be gone unfinished by the time the
            // fetch returns.
            EXPECT_EQ(seen->dropped, seen->made) << c.name;
            return 0;
        });
    }
}

TEST_F(CdnStreamTest, AnAbortedFetchDropsItsTargetAndGivesBackItsBytes) {
    // Stops at 600000 of 1048576 bytes, so the body is large enough to be streamed and cannot
    // complete before the abort.
    server.on("/held", Reply::bytes(random_bytes(std::size_t{1} << 20, 3)).stall(600000));
    auto task = spawn(rt.executor(),
                      fetch_cdn_file_into(endpoint, "held", md5_digest("x"), counter, 3, services, maker()));
    // Stalled with two pieces handed on: the target is made and written to.
    ASSERT_TRUE(tovrin_test::eventually(
        [&] { return counter->load() == 600000u && seen->locked([&] { return seen->made; }) == 1; }));
    task.abort();
    EXPECT_FALSE(block_on(rt.executor(), task.join()).value());
    EXPECT_TRUE(tovrin_test::eventually([&] { return counter->load() == 0u; }));
    // The target goes, never finished.
    EXPECT_TRUE(tovrin_test::eventually([&] { return seen->locked([&] { return seen->dropped; }) == 1; }));
    // Read after the drop has been seen: with its only target gone, the fetch can no longer finish
    // one.
    EXPECT_EQ(seen->locked([&] { return seen->finished; }), 0);
}

TEST_F(CdnStreamTest, ATransferHoldsBackWhileItsTargetCannotKeepUpAndEndsWholeOnceItCan) {
    const std::string body = random_bytes(std::size_t{16} << 20, 11);
    server.on("/slow", Reply::bytes(body));
    // Set before the fetch starts, so that the very first write already blocks.
    seen->closed = true;
    auto task = spawn(rt.executor(),
                      fetch_cdn_file_into(endpoint, "slow", md5_digest(body), counter, 1, services, maker()));
    // Passing 1 MiB first shows that the transfer runs on for a while beside a stuck target.
    // Without this step a fetch that had not started yet would pass the upper bound below.
    ASSERT_TRUE(tovrin_test::eventually([&] { return counter->load() > 4 * 256 * 1024; }));
    // Unheld, the rest would arrive at once from the local server; held back, the transfer takes no more
    // than the lane's share while the target is stuck.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // 3 MiB of the 16 MiB is the most that may have been taken in. Without the hold, a slow target
    // would let the rest pile up in memory.
    EXPECT_LT(counter->load(), std::uint64_t{3} << 20);
    {
        // The flag changes under the mutex, so a writer cannot test it, see it closed and then
        // miss the signal before it goes to sleep.
        std::lock_guard lock(seen->mutex);
        seen->closed = false;
    }
    seen->opened.notify_all();
    auto joined = block_on(rt.executor(), task.join()).value();
    // The outer value says that the task ran to its end without being aborted; the fetch's own
    // result sits inside it.
    ASSERT_TRUE(joined.has_value());
    const auto& result = *joined;
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(counter->load(), body.size());
    seen->locked([&] {
        EXPECT_TRUE(seen->written == body);
        EXPECT_EQ(seen->finished, 1);
        return 0;
    });
}

} // namespace
