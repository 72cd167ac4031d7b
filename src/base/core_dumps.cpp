/*
 * Applies two separate process settings; the second is attempted even if the first fails.
 */
#include "base/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace base {

void disableCoreDumps() {
    rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace base
