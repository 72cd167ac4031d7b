// The anti-replay window against a plain model of its rule: each counter once, none more than the
// window size behind the greatest accepted, none at or past the reject limit.
#include <gtest/gtest.h>

#include <set>

#include "wg/constants.h"
#include "wg/replay.h"

namespace {

struct windowModel {
    std::set<std::uint64_t> seen;
    std::uint64_t greatest = 0;
    bool accept(std::uint64_t c) {
        if (c >= wg::rejectAfterMessages) return false;
        if (c <= greatest && greatest - c > wg::replayWindow::size) return false;
        if (!seen.insert(c).second) return false;
        greatest = std::max(greatest, c);
        return true;
    }
};

TEST(ReplayWindow, Edges) {
    wg::replayWindow w;
    EXPECT_TRUE(w.accept(0));
    EXPECT_FALSE(w.accept(0));
    EXPECT_TRUE(w.accept(wg::replayWindow::size + 10));
    EXPECT_TRUE(w.accept(10)) << "exactly the window size behind";
    EXPECT_FALSE(w.accept(9)) << "one past the window";
    EXPECT_FALSE(w.accept(10));
    EXPECT_TRUE(w.accept(100000));
    EXPECT_TRUE(w.accept(99999));
    EXPECT_FALSE(w.accept(wg::rejectAfterMessages));
    EXPECT_TRUE(w.accept(wg::rejectAfterMessages - 1));
}

TEST(ReplayWindow, JumpsAcrossBlockAndWindowBoundariesMatchTheModel) {
    constexpr std::uint64_t block = 64, size = wg::replayWindow::size;
    const std::uint64_t starts[] = {0, 1, 63, 64, 65, size - 1, size, 2 * size + 5};
    const std::uint64_t jumps[] = {1,         63,          64,          65,          block * 126, block * 127,
                                   size,      size + 1,    block * 128, block * 129, block * 200, std::uint64_t{1} << 40};
    for (auto start : starts) {
        for (auto jump : jumps) {
            SCOPED_TRACE(::testing::Message() << "start " << start << ", jump " << jump);
            wg::replayWindow ring;
            windowModel model;
            auto both = [&](std::uint64_t c) {
                bool want = model.accept(c);
                EXPECT_EQ(ring.accept(c), want) << "counter " << c;
            };
            // Some history below the start, in the start's block and the ones before it.
            for (std::uint64_t back : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, block, block + 3})
                if (back <= start) both(start - back);
            const std::uint64_t top = start + jump;
            both(top);
            // Fresh and old counters around every boundary behind the new greatest, then duplicates.
            std::vector<std::uint64_t> probes = {top, top + 1, start, start + 1, start + block};
            for (std::uint64_t back : {std::uint64_t{1}, block - 1, block, block + 1, size - block, size - 1, size,
                                       size + 1, 2 * block * 64})
                if (back <= top) probes.push_back(top - back);
            for (auto c : probes) both(c);
            for (auto c : probes) both(c);
        }
    }
}

}  // namespace
