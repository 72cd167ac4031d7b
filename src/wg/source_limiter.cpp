// Token buckets per handshake source.
#include "wg/source_limiter.h"

#include <algorithm>

namespace wg {

// Gives each source a token bucket, held in a list ordered by last use with a hash index beside
// it. The index keys are views into strings the list entries own, so an entry must leave the index
// before its list node goes.
void sourceLimiter::evictOldest() {
    index_.erase(recency_.front().source);
    recency_.pop_front();
}

bool sourceLimiter::allow(std::span<const std::uint8_t> source, timePoint now) {
    for (int i = 0; i < 2 && !recency_.empty() && now - recency_.front().last >= idleAfter; ++i) evictOldest();

    std::string_view key(reinterpret_cast<const char*>(source.data()), source.size());
    auto found = index_.find(key);
    if (found == index_.end()) {
        if (index_.size() >= capacity_) evictOldest();
        recency_.push_back({std::string(key), burst - 1, now});
        index_.emplace(recency_.back().source, std::prev(recency_.end()));
        return true;
    }
    auto it = found->second;
    double elapsed = std::chrono::duration<double>(now - it->last).count();
    // A bucket at 2 tokens holds 4 after 0.1 s.
    it->tokens = std::min(burst, it->tokens + std::max(elapsed, 0.0) * perSecond);
    it->last = now;
    // Splicing relinks the node without copying it, so the index's iterator and key view stay
    // valid.
    recency_.splice(recency_.end(), recency_, it);
    if (it->tokens < 1) return false;
    it->tokens -= 1;
    return true;
}

}  // namespace wg
