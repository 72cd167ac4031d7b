// Leveled log lines.
#include "wg/logger.h"

#include <ctime>

#include "base/log.h"

namespace wg {

// Filters messages by level, puts the level name, prefix and local time in front, and passes the
// finished line to the sink or, without one, to base::logLine.
logger::logger(int level, std::string prefix, std::function<void(std::string_view)> sink)
    : level_(level), prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void logger::error(std::string_view message) const {
    if (level_ >= errors) write("ERROR", message);
}

void logger::debug(std::string_view message) const {
    if (level_ >= debugging) write("DEBUG", message);
}

std::string logger::localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
    return std::string(buf, n);
}

void logger::write(std::string_view level, std::string_view message) const {
    std::string line;
    // The spare 24 bytes cover the colon and blank, the 19-character time stamp and the blank
    // after it, 22 in all.
    line.reserve(level.size() + prefix_.size() + message.size() + 24);
    line.append(level).append(": ").append(prefix_).append(localTimestamp()).append(" ").append(message);
    if (sink_)
        sink_(line);
    else
        base::logLine(line);
}

}  // namespace wg
