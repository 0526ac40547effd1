// fetch_cdn_file_into against the local HTTPS server: what a target sees (every byte in order, a finish only
// after a matching MD5, a fresh target per attempt, a dropped one on every failure or abort), and which error
// wins when both the body and the target fail.
#include "core/runtime/runtime.hpp"
#include "net/http/http.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

using namespace tovrin_net;
using namespace tovrin_net::http;
using namespace tovrin_core::runtime;
using tovrin_test::HttpsServer;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;

namespace {

// What the targets of one fetch saw, shared by all of them.
struct Seen {
    // Guards the fields below once a fetch runs, since its targets and the test both use them. The
    // tests set up write_error and closed before starting the fetch.
    std::mutex mutex;
    std::condition_variable opened;
    bool closed = false; // writes wait while set
    std::string written; // by the latest target
    int made = 0;
    int finished = 0;
    int dropped = 0;
    std::optional<NetError> write_error; // every write fails with it when set

    // Runs f under the lock and returns its result by value, so no reference to a guarded field
    // gets out that way. f must not call locked again: the mutex is not recursive.
    template <class F> auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

// Reports one target's life to the shared Seen. Destruction without finish counts as a drop, so
// once a fetch's targets are gone, made equals finished plus dropped. Holding Seen by shared_ptr
// keeps it alive for a target that outlasts the test's own pointer.
class RecordingTarget final : public BodyTarget {
  public:
    explicit RecordingTarget(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    ~RecordingTarget() override {
        if (!finished_) {
            seen_->locked([&] { return ++seen_->dropped; });
        }
    }
    std::expected<void, NetError> write(std::string_view piece) override {
        std::unique_lock lock(seen_->mutex);
        // Blocks the calling thread while closed is set, which plays a slow disk. Waiting releases
        // the mutex, so the test can still read the counts and clear the flag.
        seen_->opened.wait(lock, [&] { return !seen_->closed; });
        if (seen_->write_error) {
            return std::unexpected(*seen_->write_error);
        }
        seen_->written.append(piece);
        return {};
    }
    std::expected<void, NetError> finish() override {
        finished_ = true;
        seen_->locked([&] { return ++seen_->finished; });
        return {};
    }

  private:
    std::shared_ptr<Seen> seen_;
    bool finished_ = false;
};

// The same seed gives the same bytes. Varied content lets a swapped or repeated piece show up,
// which a body of one letter would hide.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen());
    }
    return out;
}

// Members are initialised in the order declared, and later ones read earlier ones: net needs
// server, services needs net and clock, endpoint needs rt and services. Keep that order when
// adding or moving one.
class CdnStreamTest : public ::testing::Test {
  protected:
    Runtime rt{2};
    HttpsServer server;
    ScopedTestNetwork net{server};
    std::shared_ptr<tovrin_test::ManualClock> clock = std::make_shared<tovrin_test::ManualClock>(true);
    services::Services services = [this] {
        services::Services copy = net.services();
        copy.clock = clock;
        return copy;
    }();
    // Atomic because tests read it while a transfer is still running.
    ByteCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<CdnEndpoint> endpoint = [this] {
        auto e = build_cdn_endpoint(rt.executor(), "cdn.drakensang.com", 4, services);
        EXPECT_TRUE(e.has_value());
        return *e;
    }();
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    // Copies the current seen pointer into the maker, so a test that wants a new Seen must assign
    // it before calling this. Each new target clears written, which therefore holds the bytes of
    // the latest attempt alone.
    BodyTargetMaker maker() {
        return [seen = seen]() -> std::expected<std::unique_ptr<BodyTarget>, NetError> {
            seen->locked([&] {
                seen->written.clear();
                return ++seen->made;
            });
            return std::make_unique<RecordingTarget>(seen);
        };
    }

    // Waits for the fetch to end. The value() call unwraps block_on's result; the fetch's own
    // success or error stays inside what is returned. attempts counts all tries, the first
    // included.
    std::expected<std::uint64_t, NetError> fetch(std::string path, const Md5Digest& md5,
                                                 std::uint32_t attempts) {
        return block_on(rt.executor(), fetch_cdn_file_into(endpoint, std::move(path), md5, counter, attempts,
                                                           services, maker()))
            .value();
    }
};

TEST_F(CdnStreamTest, EveryBodyGoesIntoOneTargetWholeAndInOrder) {
    // Empty, smaller than one hand-off, exactly one, one byte more, many.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{256} << 10,
                                   (std::size_t{256} << 10) + 1, std::size_t{3} << 20}) {
        // The counts below are expected per body, so each size starts with a new Seen and a zero
        // counter.
        seen = std::make_shared<Seen>();
        counter->store(0);
        const std::string body = random_bytes(size, static_cast<unsigned>(size));
        server.on("/f", Reply::bytes(body));
        // A single attempt, so no retry can cover up a failed one.
        auto result = fetch("f", md5_digest(body), 1);
        ASSERT_TRUE(result) << size << ": " << result.error().display();
        EXPECT_EQ(*result, size);
        EXPECT_EQ(counter->load(), size);
        seen->locked([&] {
            EXPECT_EQ(seen->written.size(), body.size());
            // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary
            // data. An empty body also has to make and finish one target.
            EXPECT_TRUE(seen->written == body) << size << ": the target got other bytes, or out of order";
            EXPECT_EQ(seen->made, 1) << size;
            EXPECT_EQ(seen->finished, 1) << size;
            EXPECT_EQ(seen->dropped, 0) << size;
            return 0;
        });
    }
}

TEST_F(CdnStreamTest, AMismatchOrAFailedTargetDropsTheTargetAndOnlyTheMismatchIsRetried) {
    const std::string body = random_bytes(std::size_t{1} << 20, 7);
    const NetError disk_full{NetError::Unexpected{"disk full"}};
    struct Case {
        const char* name;
        bool right_md5;
        bool write_fails;
        std::size_t requests; // of 2 attempts
        bool mismatch;        // else the target's error
    };
    // In the last case every write fails and the MD5 is wrong too. The mismatch can be known only
    // from the whole body, so a failed target must not end the download early. It also decides the
    // retry: two requests, against one when the target alone fails.
    for (const Case c : {Case{"mismatch", false, false, 2, true}, Case{"target fails", true, true, 1, false},
                         Case{"both: the mismatch wins", false, true, 2, true}}) {
        seen = std::make_shared<Seen>();
        if (c.write_fails) {
            seen->write_error = disk_full;
        }
        // Starts above zero to show that a failed fetch takes back just the bytes it added;
        // resetting the counter to 0 would fail the check for 5.
        counter->store(5);
        server.clear_requests();
        server.on("/g", Reply::bytes(body));
        auto result = fetch("g", c.right_md5 ? md5_digest(body) : md5_digest("other"), 2);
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
            EXPECT_EQ(seen->made, static_cast<int>(c.requests)) << c.name;
            EXPECT_EQ(seen->finished, 0) << c.name;
            // Each attempt had its own target, and all of them were destroyed unfinished.
            EXPECT_EQ(seen->dropped, seen->made) << c.name;
            return 0;
        });
    }
}

TEST_F(CdnStreamTest, ABodyCutShortIsDroppedAndTheNextAttemptStartsAFreshTarget) {
    const std::string body = random_bytes(std::size_t{2} << 20, 9);
    // The first request gets 700000 of the 2097152 bytes, the second the whole body.
    server.on_sequence("/h", {Reply::bytes(body).cut(700000), Reply::bytes(body)});
    auto result = fetch("h", md5_digest(body), 2);
    ASSERT_TRUE(result) << result.error().display();
    // The cut attempt's bytes must have been taken off again, or the counter would stand at
    // 2797152.
    EXPECT_EQ(counter->load(), body.size());
    seen->locked([&] {
        // The cut attempt made a target only if its lane took a piece before the cut was known; if it did,
        // that target went unfinished.
        EXPECT_GE(seen->made, 1);
        // Holds either way: two targets made and one dropped, or one made and none dropped.
        EXPECT_EQ(seen->dropped, seen->made - 1);
        EXPECT_EQ(seen->finished, 1);
        EXPECT_TRUE(seen->written == body) << "the last target must hold the second attempt's body alone";
        return 0;
    });
}

TEST_F(CdnStreamTest, AnAbortedFetchDropsItsTargetAndGivesBackItsBytes) {
    // The stall comes after 600000 bytes, which is two full pieces of 262144 and a remainder. The
    // body never completes, so the digest of "x" is never compared.
    server.on("/held", Reply::bytes(random_bytes(std::size_t{1} << 20, 3)).stall(600000));
    auto task = spawn(rt.executor(),
                      fetch_cdn_file_into(endpoint, "held", md5_digest("x"), counter, 3, services, maker()));
    // Stalled with two pieces handed on: the target is made and written to.
    ASSERT_TRUE(tovrin_test::eventually(
        [&] { return counter->load() == 600000u && seen->locked([&] { return seen->made; }) == 1; }));
    task.abort();
    // An aborted task joins without a value. Its bytes and target may be released a little later,
    // hence the polling below.
    EXPECT_FALSE(block_on(rt.executor(), task.join()).value());
    EXPECT_TRUE(tovrin_test::eventually([&] { return counter->load() == 0u; }));
    // The target goes, never finished.
    EXPECT_TRUE(tovrin_test::eventually([&] { return seen->locked([&] { return seen->dropped; }) == 1; }));
    // Read after the drop was seen: the only target is gone by then, so this count can no longer
    // change.
    EXPECT_EQ(seen->locked([&] { return seen->finished; }), 0);
}

TEST_F(CdnStreamTest, ATransferHoldsBackWhileItsTargetCannotKeepUpAndEndsWholeOnceItCan) {
    const std::string body = random_bytes(std::size_t{16} << 20, 11);
    server.on("/slow", Reply::bytes(body));
    // Set before the task starts, so that even the first write gets stuck.
    seen->closed = true;
    auto task = spawn(rt.executor(),
                      fetch_cdn_file_into(endpoint, "slow", md5_digest(body), counter, 1, services, maker()));
    // The counter follows bytes received, not bytes written, so it passes 1 MiB while the target
    // has accepted nothing.
    ASSERT_TRUE(tovrin_test::eventually([&] { return counter->load() > 4 * 256 * 1024; }));
    // Unheld, the rest would arrive at once from the local server; held back, the transfer takes no more
    // than the lane's share while the target is stuck.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // 3 MiB of the 16 MiB body: room for what is buffered on the way, yet far below a transfer
    // that ignores its target.
    EXPECT_LT(counter->load(), std::uint64_t{3} << 20);
    {
        // Cleared under the mutex so that a write between testing the flag and going to sleep
        // cannot miss the notification.
        std::lock_guard lock(seen->mutex);
        seen->closed = false;
    }
    seen->opened.notify_all();
    auto joined = block_on(rt.executor(), task.join()).value();
    // The outer value says that the task ran to its end without being aborted; the inner one is
    // the fetch's own result.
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
