// The BBR-style controller's allowance for ACK aggregation: on a path whose round trip is a fraction of
// a millisecond, a receiver that stalls and then acknowledges a burst at once widens the window by about
// the burst, and the window returns to twice the bandwidth-delay product (plus its fixed headroom) once the burst has aged out.
#include <gtest/gtest.h>

#include "netstack/congestion.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t mss = 1220;
constexpr double rate = 10e6;  // bytes per second
constexpr duration rtt = 300us;
constexpr duration ackSpacing = std::chrono::nanoseconds(122'000);  // one segment at `rate`

class aggregationTest : public ::testing::Test {
protected:
    // One acknowledged segment at `now`, sent two segments before it was acknowledged (less than the
    // bandwidth-delay product in flight, so the controller leaves its drain phase).
    void ack() {
        ackSample s;
        s.now = now;
        s.bytesDelivered = mss;
        delivered += mss;
        s.delivered = delivered;
        s.priorDelivered = delivered > 2 * mss ? delivered - 2 * mss : 0;
        s.inflight = 2 * mss;
        s.deliveryRate = rate;
        s.rtt = rtt;
        s.minRtt = rtt;
        s.srtt = rtt;
        cc->onAck(s);
    }
    void steady(int acks) {
        for (int i = 0; i < acks; ++i) {
            now += ackSpacing;
            ack();
        }
    }

    timePoint now{};
    std::uint64_t delivered = 0;
    std::unique_ptr<congestionController> cc = makeCongestionController(congestionControl::bbr, mss, now);
};

TEST_F(aggregationTest, AStalledReceiversBurstWidensTheWindowUntilItAgesOut) {
    steady(400);  // past startup and drain
    const double bdp = rate * std::chrono::duration<double>(rtt).count();
    const std::uint64_t plain = cc->cwnd();
    EXPECT_LE(plain, static_cast<std::uint64_t>(2 * bdp + 17 * mss));  // and the fixed headroom of 16 segments

    // Nothing for 3 ms, then 25 segments acknowledged at once.
    now += 3ms;
    for (int i = 0; i < 25; ++i) ack();
    steady(8);
    EXPECT_GE(cc->cwnd(), plain + 20 * mss);
    EXPECT_LE(cc->cwnd(), plain + 26 * mss);

    // The burst counts until its epoch has acknowledged 1 MiB, then for at most ten rounds more.
    steady(900);
    EXPECT_EQ(cc->cwnd(), plain);
}

}  // namespace
}  // namespace netstack
