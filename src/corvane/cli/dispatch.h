// Selects the command from the first argument, parses its options and runs it.
#pragma once

namespace corvane {

// Returns the exit status, or ends the process itself on a fatal error.
int dispatch(int argc, char** argv);

}  // namespace corvane
