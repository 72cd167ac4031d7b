// The blocking pool: work comes back to the caller's loop, and a loop's owner can wait for the work
// it handed out before the loop goes.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "corvane/secure/off_loop.h"
#include "testing/loop.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(offLoopTest, WorkRunsOnThePoolAndItsValueComesBackOnTheCallersThread) {
    asio::io_context io;
    const auto loopThread = std::this_thread::get_id();
    std::thread::id ranOn, resumedOn;
    auto value = runTask(io, [&]() -> asio::awaitable<int> {
        int v = co_await offLoop([&] {
            ranOn = std::this_thread::get_id();
            return 42;
        });
        resumedOn = std::this_thread::get_id();
        co_return v;
    }());
    EXPECT_EQ(value, 42);
    EXPECT_NE(ranOn, loopThread);
    EXPECT_EQ(resumedOn, loopThread);
}

// The loop may go the moment the result has reached it: nothing of the loop is touched afterwards
// (the loop's memory is poisoned by the sanitizer build once it is gone).
TEST(offLoopTest, TheLoopCanGoAsSoonAsItHasTheResult) {
    for (int i = 0; i < 200; ++i) {
        auto io = std::make_unique<asio::io_context>();
        EXPECT_EQ(runTask(*io, offLoop([i] { return i; })), i);
        io.reset();
    }
    EXPECT_TRUE(waitForBlockingWork(loopLimit));
}

TEST(offLoopTest, AFaultInTheWorkIsThrownInTheCaller) {
    asio::io_context io;
    EXPECT_THROW(runTask(io, offLoop([]() -> int { throw std::runtime_error("no"); })), std::runtime_error);
}

TEST(offLoopTest, WaitingForTheWorkEndsOnceEveryJobHandedOutHasFinished) {
    std::latch release(1);
    std::atomic<int> finished = 0;
    for (int i = 0; i < 3; ++i)  // more jobs than the pool has threads
        asio::post(blockingPool(), [&] {
            release.wait();
            ++finished;
        });
    EXPECT_FALSE(waitForBlockingWork(50ms)) << "a job is still held";
    release.count_down();
    EXPECT_TRUE(waitForBlockingWork(loopLimit));
    EXPECT_EQ(finished, 3);
}

}  // namespace
}  // namespace corvane
