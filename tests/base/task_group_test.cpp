// The task group: counting, join, cancellation on close, refusal after close, faults that surface,
// and tasks that outlive the group's owner.
#include <gtest/gtest.h>

#include "base/asio_config.h"
// clang-format off
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "testing/loop.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;

class taskGroupTest : public testing::Test {
protected:
    // Runs what is ready, without waiting for time to pass.
    void settle() { ::settle(io); }

    // A coroutine outside the group that records when join() completes.
    void joinInto(taskGroup& g, bool& joined) {
        asio::co_spawn(
            io,
            [&g, &joined]() -> asio::awaitable<void> {
                co_await g.join();
                joined = true;
            },
            asio::detached);
    }

    asio::io_context io;
    manualClock clock;
    std::vector<std::string> steps;
};

TEST_F(taskGroupTest, CountsItsTasksAndJoinWaitsForTheLast) {
    taskGroup g(io.get_executor());
    for (auto d : {1s, 2s, 3s})
        g.spawn([](base::clock& c, duration d, std::vector<std::string>& steps) -> asio::awaitable<void> {
            if (co_await c.sleepFor(d)) steps.push_back("woke");
        }(clock, d, steps));
    bool joined = false;
    joinInto(g, joined);
    settle();
    EXPECT_EQ(g.size(), 3u);
    clock.advance(2s);
    settle();
    EXPECT_EQ(g.size(), 1u);
    EXPECT_FALSE(joined);
    clock.advance(1s);
    settle();
    EXPECT_EQ(g.size(), 0u);
    EXPECT_TRUE(joined);
    EXPECT_EQ(steps.size(), 3u);
}

TEST_F(taskGroupTest, JoinWithNoTaskCompletesAtOnce) {
    taskGroup g(io.get_executor());
    bool joined = false;
    joinInto(g, joined);
    settle();
    EXPECT_TRUE(joined);
}

TEST_F(taskGroupTest, CloseCancelsWaitingTasksAndTheirLaterWaits) {
    taskGroup g(io.get_executor());
    // A non-throwing sleep returns false; the co_await after it throws and ends the task there.
    g.spawn([](base::clock& c, std::vector<std::string>& steps) -> asio::awaitable<void> {
        bool slept = co_await c.sleepFor(1h);
        steps.push_back(slept ? "slept" : "sleep cancelled");
        (void)co_await c.sleepFor(1h);
        steps.push_back("after a second sleep");
    }(clock, steps));
    // A throwing wait: its operation_aborted after close is an ending, not a fault.
    g.spawn([](std::vector<std::string>& steps) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await t.async_wait(asio::use_awaitable);
        steps.push_back("timer fired");
    }(steps));
    // A race of waits ends as a whole.
    g.spawn([](base::clock& c, std::vector<std::string>& steps) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        auto race = c.sleepFor(1h) || t.async_wait(as_tuple(asio::use_awaitable));
        auto outcome = co_await std::move(race);
        bool aborted = outcome.index() == 0 ? !std::get<0>(outcome)
                                            : std::get<0>(std::get<1>(outcome)) == asio::error::operation_aborted;
        steps.push_back(aborted ? "race aborted" : "race won");
    }(clock, steps));
    settle();
    ASSERT_EQ(g.size(), 3u);
    bool joined = false;
    joinInto(g, joined);
    g.close();
    EXPECT_TRUE(g.closed());
    settle();
    EXPECT_EQ(g.size(), 0u);
    EXPECT_TRUE(joined);
    EXPECT_EQ(steps, (std::vector<std::string>{"sleep cancelled", "race aborted"}));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(taskGroupTest, RefusesTasksAfterClose) {
    taskGroup g(io.get_executor());
    g.close();
    auto held = std::make_shared<int>(0);
    g.spawn([](std::shared_ptr<int> h, std::vector<std::string>& steps) -> asio::awaitable<void> {
        steps.push_back("ran");
        ++*h;
        co_return;
    }(held, steps));
    EXPECT_EQ(g.size(), 0u);
    settle();
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(held.use_count(), 1) << "the refused task was destroyed, with what it held";
}

TEST_F(taskGroupTest, ATaskMaySpawnAnotherAndJoinWaitsForBoth) {
    taskGroup g(io.get_executor());
    g.spawn([](taskGroup& g, base::clock& c, std::vector<std::string>& steps) -> asio::awaitable<void> {
        g.spawn([](base::clock& c, std::vector<std::string>& steps) -> asio::awaitable<void> {
            if (co_await c.sleepFor(2s)) steps.push_back("child");
        }(c, steps));
        if (co_await c.sleepFor(1s)) steps.push_back("parent");
    }(g, clock, steps));
    bool joined = false;
    joinInto(g, joined);
    settle();
    EXPECT_EQ(g.size(), 2u);
    clock.advance(1s);
    settle();
    EXPECT_FALSE(joined);
    clock.advance(1s);
    settle();
    EXPECT_TRUE(joined);
    EXPECT_EQ(steps, (std::vector<std::string>{"parent", "child"}));
}

TEST_F(taskGroupTest, AFaultSurfacesFromTheLoopAfterTheTaskStoppedCounting) {
    // operation_aborted is quiet only when the group's close caused it.
    for (std::string what : {"runtime_error", "operation_aborted while open"}) {
        SCOPED_TRACE(what);
        taskGroup g(io.get_executor());
        g.spawn([](base::clock& c, std::string what) -> asio::awaitable<void> {
            (void)co_await c.sleepFor(1s);
            if (what == "runtime_error") throw std::runtime_error("broken");
            throw asio::system_error(asio::error::operation_aborted);
        }(clock, what));
        bool joined = false;
        joinInto(g, joined);
        settle();
        clock.advance(1s);
        io.restart();
        EXPECT_ANY_THROW(io.run());
        EXPECT_EQ(g.size(), 0u);
        settle();
        EXPECT_TRUE(joined);
    }
}

// An owner destroyed while its task waits: the task resumes, reads its own cancellation state and
// leaves the owner alone (under AddressSanitizer a touch would be a use after free).
TEST_F(taskGroupTest, ATaskOutlivesItsDestroyedOwnerWithoutTouchingIt) {
    struct owner {
        explicit owner(asio::io_context& io) : group(io.get_executor()), timer(io, asio::steady_timer::time_point::max()) {}
        asio::awaitable<void> work(std::vector<std::string>& steps) {
            const auto life = co_await asio::this_coro::cancellation_state;
            (void)co_await timer.async_wait(as_tuple(asio::use_awaitable));
            if (stopped(life)) {
                steps.push_back("stopped");
                co_return;
            }
            ++touched;
        }
        int touched = 0;
        taskGroup group;
        asio::steady_timer timer;
    };
    auto o = std::make_unique<owner>(io);
    o->group.spawn(o->work(steps));
    settle();
    o.reset();
    settle();
    EXPECT_EQ(steps, (std::vector<std::string>{"stopped"}));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// The loop destroyed first (a process or a test ending) takes its suspended tasks with it; a group
// that outlives it must not cancel what those tasks waited on, which is gone.
TEST(taskGroupTeardownTest, AGroupOutlivingItsLoopLeavesTheTasksItDestroyedAlone) {
    auto io = std::make_unique<asio::io_context>();
    auto g = std::make_unique<taskGroup>(io->get_executor());
    g->spawn([]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await t.async_wait(asio::use_awaitable);
    }());
    io->poll();
    ASSERT_EQ(g->size(), 1u);
    io.reset();
    g.reset();  // under AddressSanitizer, a cancellation sent to the destroyed wait is a use after free
}

}  // namespace
}  // namespace base
