/*
 * Checks the shared records of a sync: phase names, progress counters and the cancel flag. One
 * thread writes the counters while another takes snapshots, which must stay consistent across step
 * changes. The flag is tested through coroutines on a Runtime: a waiter must wake when the flag is
 * set, end as Aborted when its task is aborted, and report who won when it races a timer.
 */
#include "net/sync/records.hpp"

#include "core/runtime/runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tovrin_net::sync;
using namespace tovrin_core::runtime;

namespace {

TEST(SyncRecords, PhaseNamesAreWhatTheEventPrints) {
    EXPECT_EQ(phase_name(SyncPhase::Idle), "Idle");
    EXPECT_EQ(phase_name(SyncPhase::Index), "Index");
    EXPECT_EQ(phase_name(SyncPhase::Required), "Required");
    EXPECT_EQ(phase_name(SyncPhase::Optional), "Optional");
    EXPECT_EQ(phase_name(SyncPhase::Loose), "Loose");
    EXPECT_EQ(phase_name(SyncPhase::Done), "Done");
    EXPECT_EQ(static_cast<int>(SyncPhase::Done), 5);
    EXPECT_EQ(sizeof(SyncPhase), 1u);
}

TEST(SyncRecords, ProgressStartsZeroedAndIdle) {
    SyncProgress progress;
    EXPECT_EQ(progress.snapshot(), ProgressSnapshot{});
}

// A writer that switches steps the way the sync does (done counters first, then totals) against a reader
// of snapshots: no snapshot may pair one step's done counter with a smaller total of another step.
TEST(SyncRecords, SnapshotNeverShowsMoreDoneThanItsTotal) {
    SyncProgress progress;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint32_t step = 0; !stop.load(); ++step) {
            // Alternating 5 and 500 makes the total shrink at every second step. That is the risky
            // switch: a done count of 400 from the old step beside the new total of 5 would break
            // the rule.
            const std::uint32_t total = step % 2 == 0 ? 5 : 500;
            // Done counters drop to zero before the totals change. With the totals first, a reader
            // could meet the old step's count beside a smaller new total.
            progress.files_done.store(0);
            progress.bytes_done.store(0);
            progress.files_total.store(total);
            progress.bytes_total.store(total * 10ull);
            for (std::uint32_t i = 0; i < total && !stop.load(); ++i) {
                progress.files_done.fetch_add(1);
                progress.bytes_done.fetch_add(10);
            }
        }
    });
    for (int i = 0; i < 200000; ++i) {
        // Reading each counter once, in either order, is not enough: the writer can change step
        // between the two reads, and the done count of a 500 step would meet a total of 5.
        const auto s = progress.snapshot();
        ASSERT_LE(s.files_done, s.files_total);
        ASSERT_LE(s.bytes_done, s.bytes_total);
    }
    stop.store(true);
    writer.join();
}

TEST(SyncRecords, CancelFlagWakesItsWaiterAtOnce) {
    Runtime rt{2};
    auto flag = std::make_shared<CancelFlag>();
    EXPECT_FALSE(flag->is_set());
    auto waiter = spawn(rt.executor(), flag->wait());
    // The pause gives the waiter time to start and suspend, so that being unfinished shows it is
    // waiting and not merely unscheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiter.is_finished());
    flag->set();
    EXPECT_TRUE(flag->is_set());
    EXPECT_TRUE(block_on(rt.executor(), waiter.join()).value().has_value());
    // Once set, a wait returns at once.
    EXPECT_TRUE(block_on(rt.executor(), flag->wait()).has_value());
}

TEST(SyncRecords, AbortedWaitEndsWithoutTheFlag) {
    Runtime rt{2};
    auto flag = std::make_shared<CancelFlag>();
    auto waiter = spawn(rt.executor(), flag->wait());
    // There is no pause before the abort, so it may arrive before or after the wait has begun; the
    // join must report Aborted either way.
    waiter.abort();
    auto joined = block_on(rt.executor(), waiter.join()).value();
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, TaskFailureKind::Aborted);
    flag->set(); // nobody waits any more
}

// A download races its flag: the flag's side ends quietly when the download wins, and says whether it won.
TEST(SyncRecords, AFlagWaitInARaceEndsQuietlyWhenTheOtherSideWins) {
    using namespace asio::experimental::awaitable_operators;
    Runtime rt{2};
    auto flag = std::make_shared<CancelFlag>();
    // The result is 0 when the timer wins, 1 when the flag wins and was set, and 2 when the flag's
    // side ends first without it. The captured flag lives in the lambda object, not in the
    // coroutine, so race must outlive each task it starts.
    const auto race = [flag](std::chrono::milliseconds other_side) -> Task<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, other_side);
        // The operator cancels the losing side and gives a variant whose index names the winner.
        auto winner = co_await (timer.async_wait(asio::use_awaitable) || flag->wait_in_race());
        co_return winner.index() == 0 ? 0 : std::get<1>(winner) ? 1 : 2;
    };
    EXPECT_EQ(block_on(rt.executor(), race(std::chrono::milliseconds(20))).value(), 0u)
        << "the timer wins; the wait ends without the flag";

    // Thirty seconds keeps the timer from winning, so a result of 1 can only come from the flag,
    // whether it is set before or after the wait begins.
    auto racing = spawn(rt.executor(), race(std::chrono::seconds(30)));
    flag->set();
    EXPECT_EQ(block_on(rt.executor(), racing.join()).value().value(), 1u) << "the flag, set during the race";
    EXPECT_TRUE(block_on(rt.executor(), flag->wait_in_race()).value()) << "already set: at once";
}

} // namespace
