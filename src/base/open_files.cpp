// Raising the open-file limit, with the limit computation kept apart so it can be tested anywhere.
#include "base/open_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/syslimits.h>
#endif

#include <algorithm>

namespace base {

namespace {

std::uint64_t fromRlim(rlim_t v) { return v == RLIM_INFINITY ? unlimitedFiles : static_cast<std::uint64_t>(v); }

// The per-process ceiling of systems that refuse a soft limit up to an unlimited hard limit.
std::optional<std::uint64_t> systemMaxFiles() {
#if defined(__APPLE__)
    int perProcess = 0;
    std::size_t size = sizeof perProcess;
    if (::sysctlbyname("kern.maxfilesperproc", &perProcess, &size, nullptr, 0) == 0 && perProcess > 0)
        return static_cast<std::uint64_t>(perProcess);
    return OPEN_MAX;
#else
    return std::nullopt;
#endif
}

}  // namespace

std::optional<std::uint64_t> openFileTarget(std::uint64_t soft, std::uint64_t hard,
                                            std::optional<std::uint64_t> systemMax) {
    std::uint64_t target = systemMax ? std::min(hard, *systemMax) : hard;
    if (target <= soft) return std::nullopt;
    return target;
}

void raiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    auto target = openFileTarget(fromRlim(lim.rlim_cur), fromRlim(lim.rlim_max), systemMaxFiles());
    if (!target) return;
    lim.rlim_cur = *target == unlimitedFiles ? RLIM_INFINITY : static_cast<rlim_t>(*target);
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

std::optional<std::uint64_t> connectionCapacity(std::uint64_t softLimit, std::uint64_t openNow) {
    if (softLimit == unlimitedFiles) return std::nullopt;
    std::uint64_t used = openNow + reservedFiles;
    return softLimit > used ? softLimit - used : 1;
}

std::optional<std::uint64_t> connectionCapacity() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
    // The lowest free descriptor counts those open below it, which at start is all of them.
    int probe = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) return 1;
    ::close(probe);
    return connectionCapacity(fromRlim(lim.rlim_cur), static_cast<std::uint64_t>(probe));
}

}  // namespace base
