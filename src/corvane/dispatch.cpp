/*
 * Prints a usage line and returns 2 when no command follows the program name.
 */
#include "corvane/dispatch.h"

#include <cstdio>

namespace corvane {

int dispatch(int argc, char**) {
    if (argc < 2) {
        std::fputs("usage: corvane relay|serve|dial [flags]\n", stderr);
        return 2;
    }
    return 1;
}

}  // namespace corvane
