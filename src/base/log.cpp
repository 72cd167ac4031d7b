#include "base/log.h"

#include <unistd.h>

#include <string>

#include "base/file.h"

namespace base {

void logLine(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    // One write keeps lines from different tasks whole; a short write is finished by writeAll.
    (void)writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
    logLine(message);
    ::_exit(1);
}

}  // namespace base
