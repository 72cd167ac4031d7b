/*
 * Runs durationText over a table of durations and compares the exact text: whole milliseconds
 * below one second, seconds with up to three decimals from there on.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/duration_text.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(durationTextTest, AsTheLogShowsIt) {
    // Rounding is to the nearest millisecond with halves going up, so 2500us gives 3ms and 2499us
    // gives 2ms. A value that rounds to zero reads "0s", not "0ms". Trailing zeros of the fraction
    // go but inner ones stay: 12050ms is 12.05s.
    for (auto [d, text] : std::vector<std::pair<base::duration, const char*>>{{0ms, "0s"},
                                                                             {400us, "0s"},
                                                                             {37ms, "37ms"},
                                                                             {36600us, "37ms"},
                                                                             {2500us, "3ms"},
                                                                             {2499us, "2ms"},
                                                                             {999ms, "999ms"},
                                                                             {1s, "1s"},
                                                                             {1204ms, "1.204s"},
                                                                             {1200ms, "1.2s"},
                                                                             {12050ms, "12.05s"}}) {
        EXPECT_EQ(durationText(d), text);
    }
}

}  // namespace
}  // namespace base
