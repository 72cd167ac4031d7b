// Token buckets per source address; a bucket that has refilled is the same as none.
#include "corvane/secure/login_rate.h"

#include <algorithm>
#include <chrono>

namespace corvane {

double loginRate::tokensAt(const bucket& b, base::timePoint now) const {
    double elapsed = std::chrono::duration<double>(now - b.at).count();
    return std::min<double>(burst_, b.tokens + std::max(0.0, elapsed) * perSecond_);
}

void loginRate::forgetFull(base::timePoint now) {
    std::erase_if(buckets_, [&](const auto& entry) { return tokensAt(entry.second, now) >= burst_; });
    // Sweeping again only once the table has doubled keeps each login's share of the work constant.
    sweepAt_ = std::max<std::size_t>(1024, buckets_.size() * 2);
}

bool loginRate::allow(const sourceAddress& from, base::timePoint now) {
    auto it = buckets_.find(from);
    if (it == buckets_.end()) {
        if (buckets_.size() >= sweepAt_) forgetFull(now);
        it = buckets_.emplace(from, bucket{static_cast<double>(burst_), now}).first;
    }
    auto& b = it->second;
    b.tokens = tokensAt(b, now);
    b.at = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

}  // namespace corvane
