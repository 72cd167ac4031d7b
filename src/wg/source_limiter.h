// The per-source budget of handshakes a loaded device still works on: a token bucket per source,
// in a table of bounded size that forgets idle sources a few at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wg/constants.h"

namespace wg {

class sourceLimiter {
public:
    static constexpr double perSecond = 20;
    static constexpr double burst = 5;
    // A bucket untouched this long is full again, the same as no entry at all.
    static constexpr duration idleAfter = 1s;

    explicit sourceLimiter(std::size_t capacity = 4096) : capacity_(capacity == 0 ? 1 : capacity) {}
    sourceLimiter(const sourceLimiter&) = delete;
    sourceLimiter& operator=(const sourceLimiter&) = delete;

    // Takes one token from the source's bucket; false when it is empty. Each call drops at most two
    // idle entries, and the least recently seen one when the table is full, so no call scans it all.
    [[nodiscard]] bool allow(std::span<const std::uint8_t> source, timePoint now);
    [[nodiscard]] std::size_t size() const { return index_.size(); }

private:
    struct entry {
        std::string source;
        double tokens;
        timePoint last;
    };
    void evictOldest();

    std::size_t capacity_;
    std::list<entry> recency_;  // least recently seen first
    std::unordered_map<std::string_view, std::list<entry>::iterator> index_;
};

}  // namespace wg
