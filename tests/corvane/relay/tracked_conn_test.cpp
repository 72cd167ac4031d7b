// A tracked connection's deadline watchdogs end with the connection: a client that connects, starts
// an operation under a deadline and goes leaves nothing sleeping until that deadline.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "corvane/relay/loopback.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::tcpPair;

TEST(trackedConnTest, AWatchdogEndsWithItsConnection) {
    asio::io_context io;
    base::manualClock clock;
    auto pair = std::make_unique<tcpPair>(io, clock);
    pair->ours->setReadDeadline(clock.now() + 5s);
    std::array<std::uint8_t, 16> buf{};
    std::optional<asio::error_code> read;
    pair->ours->async_read_some(asio::buffer(buf), [&](asio::error_code ec, std::size_t) { read = ec; });
    settle(io);
    ASSERT_EQ(clock.sleepers(), 1u) << "the read's watchdog";

    (void)pair->ours->close();
    ASSERT_TRUE(runUntil(io, [&] { return read.has_value(); }));
    pair.reset();
    settle(io);
    EXPECT_EQ(clock.sleepers(), 0u) << "nothing waits for the deadline of a connection that is gone";
}

}  // namespace
}  // namespace corvane
