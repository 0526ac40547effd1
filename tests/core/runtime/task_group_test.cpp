// The task group: the concurrency limit, results in finishing order, the children's one strand, an abort of
// the owner reaching the children, a failing child, and stopping at the first error.
#include "core/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tovrin_core::runtime;
using namespace std::chrono_literals;

using tovrin_test::eventually;

namespace {

// Counts coroutine bodies that have been left, whether by a normal return, an exception or the
// destruction of a suspended frame. It holds a reference, so the counter must outlive each child
// that carries a Flag.
struct Flag {
    std::atomic<int>& count;
    ~Flag() { ++count; }
};

class TaskGroupTest : public ::testing::Test {
  protected:
    Runtime rt{4};
};

} // namespace

TEST_F(TaskGroupTest, TheLimitIsNeverExceededAndEveryChildRuns) {
    // Zero is a case of its own: the last check expects it to act as a limit of one, not as "no
    // limit" or "run nothing".
    for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{0}}) {
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        auto joined = block_on(rt.executor(), [&]() -> Task<std::vector<int>> {
            TaskGroup<int> group(co_await asio::this_coro::executor, limit);
            for (int i = 0; i < 10; ++i) {
                // The index is captured by value because the loop variable has moved on, or is
                // gone, by the time a waiting child runs.
                group.spawn([&, i]() -> Task<int> {
                    const int now = ++running;
                    int seen = most.load();
                    // Raises the maximum without losing a concurrent update. A failed exchange
                    // reloads `seen`, so with now = 2 and another child having just stored 3, the
                    // loop ends and 3 stays.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    // Suspending while still counted in `running` lets other children start
                    // meanwhile; without it they would run one after another on their strand and
                    // the maximum would stay at 1.
                    co_await system_clock()->sleep(1ms);
                    --running;
                    co_return i;
                });
            }
            co_return co_await group.join();
        });
        ASSERT_TRUE(joined.has_value()) << joined.error().message;
        auto values = *joined;
        // Values arrive in finishing order, which is not fixed here, so they are sorted before the
        // comparison.
        std::sort(values.begin(), values.end());
        EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << limit;
        // Equality checks both sides: the limit is not exceeded, and it is really reached (3 for a
        // limit of 3, 1 for a limit of 0).
        EXPECT_EQ(most.load(), static_cast<int>(std::max<std::size_t>(limit, 1))) << limit;
    }
}

TEST_F(TaskGroupTest, ResultsComeInTheOrderTheChildrenFinish) {
    auto gates = std::make_shared<std::vector<OneshotSender<bool>>>();
    std::vector<OneshotReceiver<bool>> waits;
    for (int i = 0; i < 3; ++i) {
        auto [tx, rx] = oneshot<bool>();
        gates->push_back(std::move(tx));
        waits.push_back(std::move(rx));
    }
    std::atomic<int> done{0};
    auto owner = spawn(rt.executor(), [&]() -> Task<std::vector<int>> {
        TaskGroup<int> group(co_await asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) {
            // Each child owns the receiver of its own gate, so the test decides when it may
            // finish; the lambda is mutable because the receiver is moved into it.
            group.spawn([&, i, wait = std::move(waits[i])]() mutable -> Task<int> {
                (void)co_await wait.receive();
                ++done;
                co_return i;
            });
        }
        co_return co_await group.join();
    });
    for (const int i : {2, 0, 1}) {
        // Read before the gate opens. Read afterwards, it might already include this child, and
        // the wait below would expect one finish too many.
        const int before = done.load();
        (void)(*gates)[i].send(true);
        // Waiting for each child before opening the next gate is what fixes the finishing order as
        // 2, 0, 1.
        ASSERT_TRUE(eventually([&] { return done.load() == before + 1; }));
    }
    // The outer value() unwraps block_on's own result; what remains is the outcome of the owner
    // task.
    auto joined = block_on(rt.executor(), owner.join()).value();
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, (std::vector<int>{2, 0, 1}));
}

TEST_F(TaskGroupTest, ChildrenRunOnOneStrandNeverInParallel) {
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    auto r = block_on(rt.executor(), [&]() -> Task<void> {
        TaskGroup<void> group(co_await asio::this_coro::executor);
        for (int i = 0; i < 8; ++i) {
            group.spawn([&]() -> Task<void> {
                for (int step = 0; step < 5; ++step) {
                    // exchange returns the previous value, so true means another child is between
                    // this line and the reset below.
                    if (inside.exchange(true)) {
                        overlapped = true;
                    }
                    // Blocks the thread on purpose: a suspending sleep would hand the strand to a
                    // sibling while `inside` is still set and report a false overlap.
                    std::this_thread::sleep_for(200us);
                    inside = false;
                    co_await check_abort(); // lets the others in between the steps
                }
            });
        }
        (void)co_await group.join();
    });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(overlapped.load());
}

TEST_F(TaskGroupTest, AbortingTheOwnerAbortsTheChildrenAndStartsNoMore) {
    std::atomic<int> started{0};
    std::atomic<int> unwound{0};
    auto owner = spawn(rt.executor(), [&]() -> Task<void> {
        TaskGroup<void> group(co_await asio::this_coro::executor, 2);
        for (int i = 0; i < 5; ++i) {
            group.spawn([&]() -> Task<void> {
                // Constructed before `started` is raised, so each child counted as started is also
                // certain to be counted when it unwinds.
                Flag guard{unwound};
                ++started;
                co_await system_clock()->sleep(60s);
            });
        }
        (void)co_await group.join();
    });
    // The abort must wait until both slots are taken; sent earlier, it could end the owner before
    // its children had begun, and the counts below would not reach 2.
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    owner.abort();
    auto joined = block_on(rt.executor(), owner.join()).value();
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, TaskFailureKind::Aborted);
    EXPECT_TRUE(eventually([&] { return unwound.load() == 2; }));
    // Leaves time for a child wrongly started by the freed slots to show up in the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started.load(), 2); // the three waiting children never started
}

TEST_F(TaskGroupTest, AFailingChildFailsTheJoinAndAbortsItsSiblings) {
    std::atomic<int> unwound{0};
    auto joined = block_on(rt.executor(), [&]() -> Task<void> {
        TaskGroup<void> group(co_await asio::this_coro::executor);
        group.spawn([&]() -> Task<void> {
            Flag guard{unwound};
            co_await system_clock()->sleep(60s);
        });
        group.spawn([]() -> Task<void> {
            // Gives the sleeping sibling a turn before the failure, since its Flag exists only
            // once its body has begun.
            co_await check_abort();
            throw std::runtime_error("disk on fire");
        });
        (void)co_await group.join();
    });
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, TaskFailureKind::Failed);
    // The text of the thrown exception reaches the owner's joiner unchanged, through the child's
    // failure and the group's join.
    EXPECT_EQ(joined.error().message, "disk on fire");
    EXPECT_TRUE(eventually([&] { return unwound.load() == 1; }));
}

TEST_F(TaskGroupTest, JoinUntilErrorGivesTheValuesOrTheFirstErrorAndStopsThere) {
    using Result = std::expected<int, std::string>;
    std::atomic<int> ran{0};
    const auto run = [&](std::vector<Result> answers) {
        return block_on(rt.executor(), [&]() -> Task<std::expected<std::vector<int>, std::string>> {
            // A limit of one makes the children run in spawn order, so both the order of the
            // values and the first error are predictable.
            TaskGroup<Result> group(co_await asio::this_coro::executor, 1);
            for (auto& answer : answers) {
                // The answer is copied into the child, while `ran` is shared by reference to count
                // the bodies that began.
                group.spawn([&ran, answer]() -> Task<Result> {
                    ++ran;
                    co_await check_abort();
                    co_return answer;
                });
            }
            co_return co_await join_until_error(group);
        });
    };
    auto all = run({1, 2, 3}).value();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, (std::vector<int>{1, 2, 3}));

    // The successful run left the count at 3.
    ran = 0;
    auto failed =
        run({1, std::unexpected(std::string("second")), 3, std::unexpected(std::string("late"))}).value();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "second");
    EXPECT_EQ(ran.load(), 2); // one at a time: the third never started

    using Done = std::expected<void, std::string>;
    // With no children there is no error to find, so the join succeeds at once.
    auto empty = block_on(rt.executor(), [&]() -> Task<Done> {
        TaskGroup<Done> group(co_await asio::this_coro::executor);
        co_return co_await join_until_error(group);
    });
    EXPECT_TRUE(empty.value().has_value());
}
