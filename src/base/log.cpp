#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {

void logLine(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    // One write keeps lines from different tasks whole; loop only for a short write.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void fatal(std::string_view message) {
    logLine(message);
    ::_exit(1);
}

}  // namespace base
