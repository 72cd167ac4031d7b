// Keeping a process that holds keys out of core files.
#pragma once

namespace base {

// Sets the core file size limit to zero and marks the process not dumpable (which also keeps
// other processes of the same user from attaching to it or reading its memory). Idempotent;
// failures are ignored: the process works the same, only less guarded.
void disableCoreDumps();

}  // namespace base
