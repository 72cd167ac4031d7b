// Runs the built program as a user would: real process, real pipes, exit status, bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/free_port.h"

namespace e2e {

struct runResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs to completion (killed after the limit) with the given standard input and extra environment
// entries ("NAME=value"); the working directory is the caller's.
runResult runProgram(const std::vector<std::string>& args, const std::string& input = "",
                     std::chrono::milliseconds limit = std::chrono::seconds(60),
                     const std::vector<std::string>& extraEnv = {});

// A long-running child whose standard error is read line by line (a relay, a server).
class childProcess {
public:
    explicit childProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});
    ~childProcess();  // kills the child if it still runs
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    // The next whole line of standard error, without its line feed; empty when none came in time.
    std::optional<std::string> readErrLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the child to end; its exit status, or empty when it still ran at the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void kill();
    int pid() const { return pid_; }
    // The read end of the pipe on the child's standard error.
    int errDescriptor() const { return errFd_; }

private:
    int pid_ = -1;
    int errFd_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// The path of the built program.
std::string binary();

using ::freePort;

}  // namespace e2e
