// The open-file limit a server asks for, from given soft and hard limits.
#include <gtest/gtest.h>

#include "base/open_files.h"

namespace base {
namespace {

TEST(OpenFileTarget, TakesTheHardLimitOrTheSystemsLargestValue) {
    struct row {
        const char* what;
        std::uint64_t soft, hard;
        // An empty systemMax means no ceiling is known; an empty target means the soft limit
        // should be left as it is.
        std::optional<std::uint64_t> systemMax, target;
    };
    // The target is the smaller of hard limit and ceiling, given only when it is above the soft
    // limit. With 30000 already in force, a ceiling of 24576 must not lower it.
    const row rows[] = {
        {"raised to the hard limit", 1024, 524288, std::nullopt, 524288},
        {"already at the hard limit", 4096, 4096, std::nullopt, std::nullopt},
        {"unlimited hard limit, no ceiling", 1024, unlimitedFiles, std::nullopt, unlimitedFiles},
        // macOS: an unlimited hard limit, but nothing above kern.maxfilesperproc is accepted.
        {"unlimited hard limit, system ceiling", 256, unlimitedFiles, 24576, 24576},
        {"hard limit below the ceiling", 256, 10240, 24576, 10240},
        {"soft limit already above the ceiling", 30000, unlimitedFiles, 24576, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(openFileTarget(r.soft, r.hard, r.systemMax), r.target);
    }
}

TEST(ConnectionCapacity, LeavesDescriptorsFreeForEverythingElse) {
    EXPECT_EQ(connectionCapacity(1024, 8), 1024 - 8 - reservedFiles);
    EXPECT_EQ(connectionCapacity(48, 8), 48 - 8 - reservedFiles);
    // 20 - 8 leaves 12, too few once reservedFiles is taken off. The values are unsigned, so the
    // floor of 1 must also keep the subtraction from wrapping to a huge count.
    EXPECT_EQ(connectionCapacity(20, 8), 1u) << "one client at least, however tight the limit";
    // No limit gives no number, rather than a very large one.
    EXPECT_EQ(connectionCapacity(unlimitedFiles, 8), std::nullopt);
}

}  // namespace
}  // namespace base
