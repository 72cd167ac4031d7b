// Lookups under a deadline: an answer that never comes is abandoned at the deadline, exactly; a late
// answer is dropped harmlessly; a timely one is returned; and a real lookup through the resolver.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "corvane/net/lookup.h"
#include "testing/loop.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(answerBefore, AnAnswerThatNeverComesIsAbandonedAtTheDeadlineAndALateOneDropped) {
    asio::io_context io;
    base::manualClock clock;
    const auto deadline = clock.now() + 10s;
    std::function<void(int)> answer;  // kept by the "operation", which answers only when told
    std::optional<std::optional<int>> got;
    asio::co_spawn(io, answerBefore<int>([&](std::function<void(int)> done) { answer = std::move(done); }, clock, deadline),
                   [&](std::exception_ptr e, std::optional<int> r) {
                       if (e) std::rethrow_exception(e);
                       got = r;
                   });
    io.poll();
    clock.advance(10s - 1ms);
    io.poll();
    EXPECT_FALSE(got) << "gave up before the deadline";
    clock.advance(1ms);
    io.poll();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
    answer(7);  // the abandoned operation finishes after all
    io.poll();
}

TEST(answerBefore, ATimelyAnswerIsReturned) {
    asio::io_context io;
    base::manualClock clock;
    auto got = runTask(io, answerBefore<int>([](std::function<void(int)> done) { done(42); }, clock, clock.now() + 1s));
    EXPECT_EQ(got, 42);
}

TEST(lookupTcp, ResolvesThroughTheSystemResolverAndReportsItsErrors) {
    asio::io_context io;
    auto& clock = base::systemClock();
    auto found = runTask(io, lookupTcp("127.0.0.1", "7000", clock, clock.now() + 10s));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->begin()->endpoint(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 7000));
    auto bad = runTask(io, lookupTcp("127.0.0.1", "no-such-service", clock, clock.now() + 10s));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Service not found");
}

}  // namespace
}  // namespace corvane
