// A limit on log lines that outside parties can cause: so many lines per source and so many in all
// within a window. Lines past a limit are not lost without a trace: they are counted, and the next
// line written is preceded by "<N> lines suppressed".
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace base {

class lineLimiter {
public:
    // `sources` bounds the per-source table itself; a source beyond it counts only against `inAll`.
    lineLimiter(clock& c, std::size_t perSource, std::size_t inAll, duration window, std::size_t sources);

    // Writes the line through `log` when neither limit is reached.
    void write(std::string_view source, std::string_view line, const std::function<void(std::string_view)>& log);
    [[nodiscard]] std::size_t suppressed() const { return suppressed_; }
    [[nodiscard]] std::size_t sourcesTracked() const { return bySource_.size(); }

private:
    struct window {
        timePoint start;
        std::size_t lines = 0;
    };
    // Counts a line in the window (restarted when it ended); false when the window is full.
    bool take(window& w, std::size_t limit, timePoint now) const;

    clock& clock_;
    std::size_t perSource_, inAll_;
    duration window_;
    std::size_t sources_;
    std::map<std::string, window, std::less<>> bySource_;
    window all_;
    std::size_t suppressed_ = 0;
};

}  // namespace base
