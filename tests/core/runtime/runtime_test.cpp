#include "core/runtime/runtime.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
using tovrin_test::ManualClock;

using tovrin_test::eventually;

namespace {

struct Flag {
    std::atomic<bool>& flag;
    ~Flag() { flag = true; }
};

// Waits on the test thread for a task's end.
template <class T> auto join_from_test(Runtime& rt, JoinHandle<T>& handle) {
    return block_on(rt.executor(), handle.join()).value();
}

// A wait that an abort does not cut short.
Task<void> sleep_through_aborts(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto wait =
        timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await std::move(wait);
}

// A parent holding a child that takes `child_unwinding` to end once aborted (its frame sets `child_ended`
// when it goes); the parent is aborted and joined, the way the launcher ends its content preparation before
// it shuts the runtime down.
void abort_and_join_parent(Runtime& rt, std::chrono::milliseconds child_unwinding,
                           std::atomic<bool>& child_ended) {
    std::atomic<bool> child_started{false};
    auto parent = spawn(rt.executor(), [&, child_unwinding]() -> Task<void> {
        auto child_body = [&, child_unwinding]() -> Task<void> {
            Flag ended{child_ended};
            child_started = true;
            co_await sleep_through_aborts(child_unwinding);
        };
        ScopedTask<void> child(spawn(co_await asio::this_coro::executor, std::move(child_body)));
        co_await system_clock()->sleep(60s);
    });
    ASSERT_TRUE(eventually([&] { return child_started.load(); }));
    parent.abort();
    const auto ended = block_on(rt.executor(), parent.join());
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->has_value()); // aborted
}

class RuntimeTest : public ::testing::Test {
  protected:
    Runtime rt{2};
};

} // namespace

TEST_F(RuntimeTest, AbortEndsTaskAtNextSuspensionAndRunsGuards) {
    std::atomic<bool> guard_ran{false};
    std::atomic<bool> started{false};
    std::atomic<bool> passed_sleep{false};
    auto handle = spawn(rt.executor(), [&]() -> Task<void> {
        Flag guard{guard_ran};
        started = true;
        co_await system_clock()->sleep(60s);
        passed_sleep = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    auto t0 = std::chrono::steady_clock::now();
    handle.abort();
    auto result = join_from_test(rt, handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TaskFailureKind::Aborted);
    EXPECT_TRUE(guard_ran);
    EXPECT_FALSE(passed_sleep);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s); // not the 60 s sleep
}

TEST_F(RuntimeTest, AbortBeforeTheTaskRunsMeansItNeverRuns) {
    std::atomic<bool> ran{false};
    // One blocked runtime thread would still let the task start; block both so the abort is queued first.
    Runtime single{1};
    std::latch hold(1);
    asio::post(single.executor(), [&] { hold.wait(); });
    auto handle = spawn(single.executor(), [&]() -> Task<int> {
        ran = true;
        co_return 1;
    });
    handle.abort();
    hold.count_down();
    auto result = join_from_test(single, handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TaskFailureKind::Aborted);
    EXPECT_FALSE(ran);
}

TEST_F(RuntimeTest, AbortHitsTheNextAwaitEvenWhenNoOperationWasPending) {
    // The abort lands while the task is busy; the task's next await must end it.
    std::latch busy(1);
    std::atomic<bool> release{false};
    std::atomic<int> steps{0};
    auto handle = spawn(rt.executor(), [&]() -> Task<void> {
        busy.count_down();
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
        steps = 1;
        co_await check_abort();
        steps = 2;
    });
    busy.wait();
    handle.abort();
    std::this_thread::sleep_for(20ms);
    release = true;
    auto result = join_from_test(rt, handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TaskFailureKind::Aborted);
    EXPECT_EQ(steps, 1);
}

TEST_F(RuntimeTest, TaskValueAndEscapingExceptionComeBackThroughJoin) {
    auto ok = block_on(rt.executor(), []() -> Task<std::string> { co_return "done"; });
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "done");

    auto failed = block_on(rt.executor(), []() -> Task<int> {
        throw std::runtime_error("boom");
        co_return 0;
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, TaskFailureKind::Failed);
    EXPECT_EQ(failed.error().message, "boom");
}

TEST_F(RuntimeTest, ExceptionInBlockingJobBecomesAnErrorValue) {
    auto result = block_on(rt.executor(), []() -> Task<BlockingResult<int (*)()>> {
        auto job = []() -> int { throw std::runtime_error("disk on fire"); };
        co_return co_await spawn_blocking(std::move(job));
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), "disk on fire");

    auto value = block_on(rt.executor(), []() -> Task<int> {
        auto job = [] { return 41 + 1; };
        auto r = co_await spawn_blocking(std::move(job));
        co_return r.value();
    });
    EXPECT_EQ(value.value(), 42);
}

TEST_F(RuntimeTest, BlockingJobOutlivesItsAbortedCaller) {
    std::latch job_started(1);
    std::atomic<bool> let_go{false};
    auto job_done = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn(rt.executor(), [&, job_done]() -> Task<void> {
        auto data = std::make_shared<std::vector<int>>(1000, 7);
        auto job = [data, job_done, &job_started, &let_go] {
            job_started.count_down();
            while (!let_go) {
                std::this_thread::sleep_for(1ms);
            }
            long sum = 0;
            for (int v : *data) {
                sum += v;
            }
            *job_done = true;
            return sum;
        };
        auto r = co_await spawn_blocking(std::move(job));
        (void)r;
    });
    job_started.wait();
    handle.abort();
    auto result = join_from_test(rt, handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TaskFailureKind::Aborted);
    EXPECT_FALSE(*job_done); // the caller ended while its job still ran
    let_go = true;
    EXPECT_TRUE(eventually([&] { return job_done->load(); }));
}

TEST_F(RuntimeTest, AsyncMutexServesWaitersInOrderAndSkipsAbortedOnes) {
    AsyncMutex mutex;
    std::vector<int> order;
    std::mutex order_mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());

    auto waiter = [&](int id) -> Task<void> {
        auto guard = co_await mutex.lock();
        {
            std::lock_guard lock(order_mutex);
            order.push_back(id);
        }
        co_await system_clock()->sleep(1ms); // hold it across a wait
    };
    std::vector<JoinHandle<void>> handles;
    for (int id = 1; id <= 4; ++id) {
        handles.push_back(spawn(rt.executor(), waiter(id)));
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(id); }));
    }
    handles[2].abort(); // waiter 3 leaves the queue without ever holding the lock
    auto aborted = join_from_test(rt, handles[2]);
    ASSERT_FALSE(aborted.has_value());
    holder->unlock();
    for (int i : {0, 1, 3}) {
        auto r = join_from_test(rt, handles[i]);
        EXPECT_TRUE(r.has_value());
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
    EXPECT_FALSE(mutex.is_locked());
}

TEST_F(RuntimeTest, OneshotReportsAMissingValueAndAGoneReceiver) {
    auto got = block_on(rt.executor(), []() -> Task<std::optional<int>> {
        auto [tx, rx] = oneshot<int>();
        { auto dropped = std::move(tx); }
        co_return co_await rx.receive();
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());

    auto [tx, rx] = oneshot<std::string>();
    { auto gone = std::move(rx); }
    auto back = tx.send("kept");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "kept");
}

TEST_F(RuntimeTest, ManualClockRecordsSleepsAndWakesOnAdvance) {
    auto autoclock = std::make_shared<ManualClock>(true);
    auto r = block_on(rt.executor(), [autoclock]() -> Task<void> {
        co_await autoclock->sleep(500ms);
        co_await autoclock->sleep(1s);
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(autoclock->sleeps(), (std::vector<Duration>{500ms, 1s}));
    EXPECT_EQ(autoclock->now() - TimePoint{}, 1500ms);

    ManualClock clock;
    std::atomic<bool> woke{false};
    auto handle = spawn(rt.executor(), [&]() -> Task<void> {
        co_await clock.sleep(2s);
        woke = true;
    });
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
    clock.advance(1999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke);
    clock.advance(1ms);
    EXPECT_TRUE(join_from_test(rt, handle).has_value());
    EXPECT_TRUE(woke);
}

TEST_F(RuntimeTest, TimeoutAbortsTheSlowTaskAndKeepsAFastResult) {
    ManualClock clock;
    std::atomic<bool> slow_guard{false};
    auto slow = spawn(rt.executor(), [&]() -> Task<std::optional<int>> {
        auto slow_work = [&]() -> Task<int> {
            Flag guard{slow_guard};
            co_await system_clock()->sleep(60s);
            co_return 1;
        };
        co_return co_await with_timeout(clock, 5s, slow_work());
    });
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
    clock.advance(5s);
    auto timed_out = join_from_test(rt, slow);
    ASSERT_TRUE(timed_out.has_value());
    EXPECT_FALSE(timed_out->has_value());
    EXPECT_TRUE(slow_guard);

    auto fast = block_on(rt.executor(), [&]() -> Task<std::optional<int>> {
        auto fast_work = []() -> Task<int> { co_return 7; };
        co_return co_await with_timeout(clock, 5s, fast_work());
    });
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast->value_or(0), 7);
}

TEST(RuntimeShutdown, LetsTheTasksAbortedBeforeItEndFirst) {
    std::atomic<bool> child_ended{false}; // outlives the runtime, which may destroy the child's frame
    Runtime rt{2};
    // Long enough that the child is still unwinding when the shutdown starts, even on a loaded machine.
    abort_and_join_parent(rt, 2s, child_ended);
    EXPECT_FALSE(child_ended);
    rt.shutdown();
    EXPECT_TRUE(child_ended);
}

TEST(RuntimeShutdown, DoesNotWaitLongerThanItsBoundForATaskThatWillNotEnd) {
    std::atomic<bool> child_ended{false};
    Runtime rt{2};
    abort_and_join_parent(rt, 600s, child_ended);
    const auto t0 = std::chrono::steady_clock::now();
    rt.shutdown(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    EXPECT_FALSE(child_ended);
}

// A blocking job's result wakes its task; the task ends and its runtime goes at once, while the job's
// thread may still be returning from handing the result over. That thread must not be the one to let go of
// the task's strand (the sanitizer build reports a use of freed memory when it is). All the threads share
// one processor, so that the woken ones run before the job's thread returns.
TEST(RuntimeShutdown, ARuntimeMayEndWhileTheThreadThatWokeItsLastTaskReturns) {
    // The test thread's processors come back however the test ends.
    struct Affinity {
        cpu_set_t before;
        Affinity() { pthread_getaffinity_np(pthread_self(), sizeof(before), &before); }
        ~Affinity() { pthread_setaffinity_np(pthread_self(), sizeof(before), &before); }
    } restore;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
    {
        asio::thread_pool pool(1); // its thread, like the runtime's below, shares the processor
        for (int round = 0; round < 100; ++round) {
            Runtime rt{2};
            // Busy for a while, as a hash of a large file is: the scheduler then prefers the woken threads.
            auto job = [] {
                const auto until = std::chrono::steady_clock::now() + 2ms;
                while (std::chrono::steady_clock::now() < until) {
                }
                return 7;
            };
            auto task = [&pool, job]() -> Task<int> {
                auto value = co_await spawn_blocking(pool, job);
                co_return value.value_or(0);
            };
            ASSERT_EQ(block_on(rt.executor(), task()).value_or(0), 7);
        }
    }
}
