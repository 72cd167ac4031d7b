// The program's entry point: hands the arguments to the command dispatcher.
#include "corvane/cli/dispatch.h"

int main(int argc, char** argv) { return corvane::dispatch(argc, argv); }
