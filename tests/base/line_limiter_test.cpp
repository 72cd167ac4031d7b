// Log lines that outside parties cause: limited per source and in all, with what was left out counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/line_limiter.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(lineLimiterTest, LimitsPerSourceAndInAllAndCountsWhatItLeavesOut) {
    manualClock clock;
    std::vector<std::string> lines;
    auto log = [&](std::string_view l) { lines.emplace_back(l); };
    lineLimiter limiter(clock, 2, 5, 60s, 3);
    for (int i = 0; i < 10; ++i) limiter.write("noisy", "noisy " + std::to_string(i), log);
    EXPECT_EQ(lines, (std::vector<std::string>{"noisy 0", "noisy 1"}));
    limiter.write("quiet", "quiet", log);  // another source is not held back by the noisy one
    EXPECT_EQ(lines, (std::vector<std::string>{"noisy 0", "noisy 1", "8 lines suppressed", "quiet"}));

    // Many sources: the table stays bounded and the shared limit holds.
    lines.clear();
    for (int i = 0; i < 100; ++i) limiter.write("source " + std::to_string(i), "fresh", log);
    EXPECT_LE(limiter.sourcesTracked(), 3u);
    EXPECT_EQ(lines.size(), 2u);  // five in the window in all, three of them taken before
    EXPECT_EQ(limiter.suppressed(), 98u);

    clock.advance(60s);
    lines.clear();
    limiter.write("noisy", "again", log);
    EXPECT_EQ(lines, (std::vector<std::string>{"98 lines suppressed", "again"}));
}

}  // namespace
}  // namespace base
