/*
 * Exercises the coroutine mutex, the shutdown broadcast, blocking jobs and the runtime itself with
 * real threads and short sleeps. Coroutines are started with spawn() or block_on(), both on the
 * runtime's first worker, and mostly watched through atomics that the test thread polls. Spawned
 * coroutines take what they use as parameters, since these live in the coroutine frame, while the
 * captures of a temporary lambda would die with it at the end of the statement. Whatever is passed
 * by reference must outlive the task.
 */
#include "vd/async/async.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <set>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>
#include "vd/test/error_matchers.hpp"

using namespace std::chrono_literals;
using vd::async::Mutex;
using vd::async::Runtime;
using vd::async::ShutdownReceiver;
using vd::async::ShutdownSignal;
using vd::async::Task;

namespace {

std::unique_ptr<Runtime> make_runtime(std::size_t workers = 4) {
    auto runtime = Runtime::create({.worker_threads = workers});
    EXPECT_TRUE(runtime.has_value());
    return std::move(runtime).value();
}

// Suspends only the coroutine; its worker goes on with other tasks. Even 0ms goes through the
// timer, so other tasks get a turn.
Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(vd::async::use_task);
}

// Waits until `done` holds; the bound only ends a hang.
template <class F>
bool eventually(F&& done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return done();
}

// Sets a flag when the coroutine frame holding it is destroyed.
struct DropFlag {
    std::atomic<bool>* flag;
    ~DropFlag() { flag->store(true); }
};

}  // namespace

TEST(Mutex, ServesWaitersInArrivalOrderAndTryLockRespectsThem) {
    auto rt = make_runtime();
    Mutex mutex;
    std::vector<int> order;  // written only while the mutex is held
    // This lambda may capture by reference: the temporary lives until block_on() returns, and by
    // then the coroutine has ended.
    rt->block_on([&]() -> Task<void> {
        auto held = co_await mutex.lock();
        EXPECT_FALSE(mutex.try_lock().has_value());
        std::atomic<int> asked = 0, finished = 0;
        for (int i = 0; i < 8; ++i) {
            rt->spawn([](Mutex& mutex, std::vector<int>& order, std::atomic<int>& asked, std::atomic<int>& finished,
                         int i) -> Task<void> {
                ++asked;
                auto g = co_await mutex.lock();
                order.push_back(i);
                co_await sleep_for(1ms);  // hold it, so the hand-over is seen below
                ++finished;
            }(mutex, order, asked, finished, i));
            // Spawned tasks run on this task's worker, so once this one runs
            // again after `asked` has grown, that waiter has queued: each
            // waiter is queued before the next one starts.
            while (asked < i + 1) co_await sleep_for(0ms);
        }
        // Hands the lock straight to waiter 0, so it is not free between this call and the next.
        held.release();
        EXPECT_FALSE(mutex.try_lock().has_value()) << "the lock passes to the queue, not to try_lock";
        while (finished < 8) co_await sleep_for(1ms);
        // A task counts itself finished while still holding its guard, but then runs to its end
        // without suspending, so on this shared worker the lock is free once the count reads 8.
        // The guard taken here is a temporary, gone before locked() is asked.
        EXPECT_TRUE(mutex.try_lock().has_value());
        EXPECT_FALSE(mutex.locked());
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Mutex, ExcludesUnderContention) {
    auto rt = make_runtime(8);
    Mutex mutex;
    int inside = 0, max_inside = 0, total = 0;  // guarded by `mutex`
    std::atomic<int> done = 0;
    for (int t = 0; t < 32; ++t) {
        // All 32 tasks share the first worker, whatever the worker count, and so interleave only
        // where they suspend.
        rt->spawn([](Mutex& mutex, int& inside, int& max_inside, int& total, std::atomic<int>& done) -> Task<void> {
            for (int i = 0; i < 50; ++i) {
                auto g = co_await mutex.lock();
                max_inside = std::max(max_inside, ++inside);
                ++total;
                // Suspends while holding the lock, in rounds 0, 7, 14 and so on up to 49, so that
                // another task would get in and push `inside` to 2 if the mutex let it.
                if (i % 7 == 0) co_await sleep_for(0ms);
                --inside;
            }
            ++done;
        }(mutex, inside, max_inside, total, done));
    }
    while (done < 32) std::this_thread::sleep_for(1ms);
    // Reading without the mutex is in order here: each task raised `done` after its last access.
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(total, 32 * 50);
}

TEST(Shutdown, RaiseBeforeOrAfterWaitIsNeverLost) {
    auto rt = make_runtime();
    {
        ShutdownSignal signal;
        // A receiver must exist before the raise, or the raise would be dropped.
        auto rx = signal.subscribe();
        signal.raise();
        auto late = rx.clone();
        rt->block_on(rx.wait());
        rt->block_on(late.wait());
        EXPECT_TRUE(rt->block_on(late.wait_for(10s)));
        EXPECT_TRUE(late.raised());
    }
    for (int round = 0; round < 200; ++round) {
        ShutdownSignal signal;
        auto rx = signal.subscribe();
        // Races the raise against wait(): it can land before the first check, before the waiter is
        // queued or after, and each time block_on() must return. A lost raise would show as a
        // hang.
        std::thread raiser([&] { signal.raise(); });
        rt->block_on(rx.wait());
        raiser.join();
    }
}

TEST(Shutdown, WakesEveryWaiterAndTimesOut) {
    auto rt = make_runtime();
    ShutdownSignal signal;
    auto rx = signal.subscribe();
    EXPECT_FALSE(rt->block_on(rx.wait_for(20ms)));
    EXPECT_FALSE(rx.raised());
    std::atomic<int> woken = 0;
    for (int i = 0; i < 10; ++i) {
        rt->spawn([](ShutdownReceiver r, std::atomic<int>& woken, int i) -> Task<void> {
            // Odd tasks wait without a limit, even ones with a time-out, five of each, so one
            // raise has to wake both kinds of waiter.
            if (i % 2) co_await r.wait();
            else EXPECT_TRUE(co_await r.wait_for(1h));
            ++woken;
        }(rx.clone(), woken, i));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woken, 0);
    signal.raise();
    signal.raise();  // a second raise changes nothing
    // eventually() gives up after 60 s, long before the 1h time-outs, so a lost raise cannot pass
    // as a wake-up.
    EXPECT_TRUE(eventually([&] { return woken == 10; })) << woken;
}

TEST(Shutdown, ClosedChannelCountsAsRaised) {
    auto rt = make_runtime();
    std::optional<ShutdownSignal> signal(std::in_place);
    auto rx = signal->subscribe();
    std::atomic<bool> woken = false;
    rt->spawn([](ShutdownReceiver r, std::atomic<bool>& woken) -> Task<void> {
        co_await r.wait();
        woken = true;
    }(rx, woken));
    std::this_thread::sleep_for(10ms);
    signal.reset();
    EXPECT_TRUE(eventually([&] { return woken.load(); }));
    EXPECT_TRUE(rx.raised());
    EXPECT_TRUE(rt->block_on(rx.wait_for(1h)));
}

TEST(Shutdown, RaiseWithoutReceiversDoesNothing) {
    ShutdownSignal signal;
    { auto rx = signal.subscribe(); }
    // The only receiver went with its scope, so the count is 0 and the flag stays unset; a
    // receiver made later must not see this raise.
    signal.raise();
    auto rx = signal.subscribe();
    EXPECT_FALSE(rx.raised());
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheRuntime) {
    auto rt = make_runtime(2);
    rt->block_on([&]() -> Task<void> {
        auto caller = std::this_thread::get_id();
        auto r = co_await vd::async::run_blocking([&] { return std::this_thread::get_id(); });
        EXPECT_TRUE(r.has_value());
        if (!r) co_return;
        EXPECT_NE(*r, caller);
        EXPECT_NE(*r, std::this_thread::get_id());
        EXPECT_TRUE(rt->context().get_executor().running_in_this_thread());

        auto v = co_await vd::async::run_blocking([] {});
        EXPECT_TRUE(v.has_value());
    }());
}

TEST(RunBlocking, AFailingJobIsAnsweredWithInternal) {
    auto rt = make_runtime(2);
    std::atomic<int> calls = 0;
    auto r = rt->block_on(vd::async::run_blocking([&]() -> int {
        ++calls;
        throw std::runtime_error("disco desaparecido");
    }));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r, vd::test::IsError(vd::ErrorCode::internal));
    EXPECT_THAT(r.error().message, testing::MatchesRegex("task [0-9]+ panicked with message \"disco desaparecido\""));
    EXPECT_EQ(calls, 1) << "never retried";
}

TEST(RunBlocking, ResultJobsAnswerOneFlatResult) {
    auto rt = make_runtime(2);
    // The job's own Result comes back as it is, not wrapped in a second one; an exception turns
    // into `internal`.
    auto ok = rt->block_on(vd::async::run_blocking_result([]() -> vd::Result<int> { return 7; }));
    EXPECT_THAT(ok, vd::test::IsOkAndHolds(7));
    auto own = rt->block_on(vd::async::run_blocking_result(
        []() -> vd::Result<int> { return vd::fail(vd::ErrorCode::not_found, "no está"); }));
    EXPECT_THAT(own, vd::test::IsErrorWith(vd::ErrorCode::not_found, "no está"));
    auto thrown = rt->block_on(vd::async::run_blocking_result([]() -> vd::Status { throw std::runtime_error("roto"); }));
    EXPECT_THAT(thrown, vd::test::IsErrorWith(vd::ErrorCode::internal,
                                              testing::MatchesRegex("task [0-9]+ panicked with message \"roto\"")));
}

TEST(RunBlocking, FailureTextsNameTheJob) {
    struct Case {
        std::exception_ptr failure;
        const char* text;
    };
    // The first text holds quotes, a line break and a backslash, each of which must come out
    // escaped; the second failure is not a std::exception, so there is no message to quote.
    const Case cases[] = {
        {std::make_exception_ptr(std::runtime_error("dijo \"no\"\n\\")),
         "task 7 panicked with message \"dijo \\\"no\\\"\\n\\\\\""},
        {std::make_exception_ptr(42), "task 7 panicked"},
    };
    for (const auto& c : cases) EXPECT_EQ(vd::async::detail::job_failure_text(7, c.failure), c.text);
    EXPECT_EQ(vd::async::detail::job_cancelled_text(9), "task 9 was cancelled");
}

TEST(RunBlocking, ManyJobsRunAtOnce) {
    // Every job waits at a barrier until all of them are inside: only a pool
    // that runs them all at once lets them through. The bound only ends a
    // hang, when the pool does not.
    constexpr int jobs = 64;
    auto rt = make_runtime(2);
    std::mutex mutex;  // guards arrived
    std::condition_variable all_in;
    int arrived = 0;
    std::atomic<int> met = 0, done = 0;
    for (int i = 0; i < jobs; ++i) {
        rt->spawn([](std::mutex& mutex, std::condition_variable& all_in, int& arrived, std::atomic<int>& met,
                     std::atomic<int>& done) -> Task<void> {
            auto r = co_await vd::async::run_blocking([&] {
                std::unique_lock lock(mutex);
                ++arrived;
                all_in.notify_all();
                // wait_for() answers false if the time ran out first, so `met` counts only jobs
                // that saw `arrived` reach 64.
                if (all_in.wait_for(lock, 120s, [&] { return arrived == jobs; })) ++met;
            });
            EXPECT_TRUE(r.has_value());
            ++done;
        }(mutex, all_in, arrived, met, done));
    }
    while (done < jobs) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(met, jobs) << "blocking jobs must not wait for each other";
}

TEST(Runtime, ShutdownDropsParkedTasksAndWaitsForRunningJobs) {
    auto rt = make_runtime();
    Mutex mutex;
    // Held to the end of the test, so the lock waiter can only park. Its queue entry is skipped
    // when the guard goes, after the shutdown.
    auto held = mutex.try_lock();
    ShutdownSignal signal;
    auto rx = signal.subscribe();
    std::atomic<bool> lock_waiter_dropped = false, signal_waiter_dropped = false;
    std::atomic<bool> job_started = false, job_finished = false, resumed = false;
    rt->spawn([](Mutex& mutex, std::atomic<bool>& dropped, std::atomic<bool>& resumed) -> Task<void> {
        DropFlag flag{&dropped};
        auto g = co_await mutex.lock();
        resumed = true;
    }(mutex, lock_waiter_dropped, resumed));
    rt->spawn([](ShutdownReceiver r, std::atomic<bool>& dropped, std::atomic<bool>& resumed) -> Task<void> {
        DropFlag flag{&dropped};
        co_await r.wait_for(1h);
        resumed = true;
    }(rx, signal_waiter_dropped, resumed));
    rt->spawn([](std::atomic<bool>& started, std::atomic<bool>& finished, std::atomic<bool>& resumed) -> Task<void> {
        auto r = co_await vd::async::run_blocking([&] {
            started = true;
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        resumed = true;
    }(job_started, job_finished, resumed));
    while (!job_started) std::this_thread::sleep_for(1ms);
    // A job not yet started would be dropped rather than waited for, hence the wait for
    // `job_started` before this call.
    rt->shutdown();
    EXPECT_TRUE(job_finished);
    EXPECT_TRUE(lock_waiter_dropped);
    EXPECT_TRUE(signal_waiter_dropped);
    // The workers are joined before the pool is stopped, so nothing is left to run the third task
    // when its job ends.
    EXPECT_FALSE(resumed);
}

TEST(Runtime, NextExecutorSpreadsOverTheWorkers) {
    auto rt = make_runtime(3);
    std::set<const void*> contexts;
    for (int i = 0; i < 6; ++i) {
        auto ex = vd::async::next_executor(rt->executor());
        contexts.insert(&asio::query(ex, asio::execution::context));
    }
    // Six calls on the same counter pick workers 0, 1, 2, 0, 1, 2.
    EXPECT_EQ(contexts.size(), 3u);

    // An io_context made outside a runtime does not know any workers, so its own executor comes
    // back.
    asio::io_context plain;
    auto ex = vd::async::next_executor(plain.get_executor());
    EXPECT_EQ(&asio::query(ex, asio::execution::context), &plain);
}
