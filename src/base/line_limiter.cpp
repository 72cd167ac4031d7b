/*
 * Passes a log line on only if its source's window and the shared window both have room, and
 * otherwise just counts it. The count is reported and reset with the next line that passes.
 */
#include "base/line_limiter.h"

namespace base {

lineLimiter::lineLimiter(clock& c, std::size_t perSource, std::size_t inAll, duration window, std::size_t sources)
    : clock_(c), perSource_(perSource), inAll_(inAll), window_(window), sources_(sources), all_{c.now(), 0} {}

bool lineLimiter::take(window& w, std::size_t limit, timePoint now) const {
    // A new window starts at the line that finds the old one over: with a 10-second window begun
    // at 0, a line at 25 starts one at 25.
    if (now - w.start >= window_) w = {now, 0};
    if (w.lines >= limit) return false;
    ++w.lines;
    return true;
}

void lineLimiter::write(std::string_view source, std::string_view line,
                        const std::function<void(std::string_view)>& log) {
    const auto now = clock_.now();
    auto it = bySource_.find(source);
    if (it == bySource_.end()) {
        // Ended windows are swept only when the table is full. If none can go, the source stays
        // untracked.
        if (bySource_.size() >= sources_)
            std::erase_if(bySource_, [&](const auto& e) { return now - e.second.start >= window_; });
        if (bySource_.size() < sources_) it = bySource_.emplace(std::string(source), window{now, 0}).first;
    }
    // A source's own window is looked at first, so that a noisy one does not use up the shared one.
    bool allowed = (it == bySource_.end() || take(it->second, perSource_, now)) && take(all_, inAll_, now);
    if (!allowed) {
        ++suppressed_;
        return;
    }
    if (suppressed_ > 0) {
        log(std::to_string(suppressed_) + " lines suppressed");
        suppressed_ = 0;
    }
    log(line);
}

}  // namespace base
