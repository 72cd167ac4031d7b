// The manual clock wakes sleepers exactly at their deadlines and in order; the ticker keeps at most
// one tick waiting; cancelled sleeps report it and leave nothing registered.
#include "base/clock.h"
#include "testing/loop.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The tasks are spawned as b, a, now, so the expected order can only come from the deadlines and
// not from the order in which the sleepers registered.
TEST(ManualClock, WakesSleepersAtTheirDeadlinesInOrder) {
    asio::io_context io;
    base::manualClock clock;
    auto start = clock.now();
    std::vector<std::string> woke;
    // The coroutines reach clock, start and woke through this closure, so it has to live until
    // they finish; name and d are parameters and live in each coroutine's own frame.
    auto sleep = [&](std::string name, base::duration d) -> asio::awaitable<void> {
        if (co_await clock.sleepUntil(start + d)) woke.push_back(name);
    };
    asio::co_spawn(io, sleep("b", 2s), asio::detached);
    asio::co_spawn(io, sleep("a", 1s), asio::detached);
    asio::co_spawn(io, sleep("now", 0s), asio::detached);
    settle(io);
    // A deadline equal to the current time is already reached, so this sleeper ends without any
    // advance while the other two stay registered.
    EXPECT_EQ(woke, std::vector<std::string>{"now"});
    EXPECT_EQ(clock.sleepers(), 2u);

    // This brings the clock to 999 ms, one short of the deadline of "a".
    clock.advance(1s - 1ms);
    settle(io);
    EXPECT_EQ(woke.size(), 1u);
    clock.advance(1ms);  // exactly at the first deadline
    settle(io);
    EXPECT_EQ(woke, (std::vector<std::string>{"now", "a"}));
    clock.advance(10s);
    settle(io);
    EXPECT_EQ(woke, (std::vector<std::string>{"now", "a", "b"}));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, LosingARaceIsACancellationThatLeavesNothingBehind) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    base::manualClock clock;
    // With the latest possible expiry this timer cannot fire by itself; only cancel() completes
    // its wait.
    asio::steady_timer other(io, std::chrono::steady_clock::time_point::max());
    std::optional<bool> slept;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // as_tuple turns the cancelled wait into a normal result holding the error code. If it
            // threw instead, || would count that side as failed and go on waiting for the sleep.
            auto r = co_await (clock.sleepFor(5s) || other.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
            if (r.index() == 0) slept = std::get<0>(r);
        },
        asio::detached);
    settle(io);
    EXPECT_EQ(clock.sleepers(), 1u);
    other.cancel();  // the other side wins
    settle(io);
    EXPECT_FALSE(slept);
    EXPECT_EQ(clock.sleepers(), 0u);
    // Going past the abandoned 5 s deadline shows that no leftover entry is woken.
    clock.advance(10s);
    settle(io);
}

// The clock is declared outside the block because it must outlive the context: destroying the
// context destroys the suspended coroutine, whose sleep then has to leave the clock's list.
TEST(ManualClock, SleepersOfADestroyedContextUnregister) {
    base::manualClock clock;
    {
        asio::io_context io;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await clock.sleepFor(1s); }, asio::detached);
        settle(io);
        EXPECT_EQ(clock.sleepers(), 1u);
    }
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.advance(2s);
}

TEST(Ticker, KeepsAtMostOneTickWaiting) {
    asio::io_context io;
    base::manualClock clock;
    auto start = clock.now();
    base::ticker tick(clock, 1s);
    std::vector<base::duration> at;
    auto take = [&]() -> asio::awaitable<void> {
        if (co_await tick.next()) at.push_back(clock.now() - start);
    };
    asio::co_spawn(io, take(), asio::detached);
    clock.advance(999ms);
    settle(io);
    EXPECT_TRUE(at.empty());
    clock.advance(1ms);
    settle(io);
    ASSERT_EQ(at.size(), 1u);

    // The consumer is away for 3.5 s: one tick is waiting for it, the others are gone.
    clock.advance(3500ms);
    asio::co_spawn(io, take(), asio::detached);
    settle(io);
    ASSERT_EQ(at.size(), 2u);
    // The clock stands at 1 s + 3.5 s. The ticks due at 2, 3 and 4 s have merged into one, which
    // is taken late, at 4.5 s.
    EXPECT_EQ(at[1], 4500ms);
    asio::co_spawn(io, take(), asio::detached);
    settle(io);
    EXPECT_EQ(at.size(), 2u);  // the next tick keeps the schedule: at 5 s
    clock.advance(499ms);
    settle(io);
    EXPECT_EQ(at.size(), 2u);
    clock.advance(1ms);
    settle(io);
    ASSERT_EQ(at.size(), 3u);
    // A ticker that counted its period from the late take would give 5.5 s here.
    EXPECT_EQ(at[2], 5s);
}

TEST(SystemClock, SleepsForRealTime) {
    asio::io_context io;
    auto& clock = base::systemClock();
    auto before = clock.now();
    bool slept = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { slept = co_await clock.sleepFor(20ms); }, asio::detached);
    // run() returns once the coroutine has ended, as nothing else keeps the context busy.
    io.run();
    EXPECT_TRUE(slept);
    // Only the lower bound is checked, since a loaded machine may wake the sleeper late.
    EXPECT_GE(clock.now() - before, 20ms);
}

}  // namespace
