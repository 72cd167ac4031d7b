// The line logger: a stalled reader holds up nobody, drops are counted in one line, the fatal line
// follows every queued line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace base {
namespace {

struct pipeEnds {
    pipeEnds() {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        read = fds[0];
        write = fds[1];
    }
    ~pipeEnds() {
        ::close(read);
        if (write >= 0) ::close(write);
    }
    // Reads until `until` appears in what was read (or the writer's end closes).
    std::string readUntil(const std::string& until) {
        std::string got;
        char buf[4096];
        while (got.find(until) == std::string::npos) {
            pollfd p{read, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;  // a bound against hanging, not a measurement
            auto n = ::read(read, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    int read, write;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

TEST(LineLogger, StalledReaderDropsLinesAndSaysHowMany) {
    pipeEnds p;
    // A full pipe: the writer thread blocks on its first line.
    ::fcntl(p.write, F_SETFL, O_NONBLOCK);
    std::string junk(4096, 'j');
    std::size_t stuffed = 0;
    for (ssize_t n; (n = ::write(p.write, junk.data(), junk.size())) > 0;) stuffed += static_cast<std::size_t>(n);
    ::fcntl(p.write, F_SETFL, 0);

    constexpr int logged = 200;
    {
        lineLogger logger(p.write, 8);
        for (int i = 0; i < logged; ++i) logger.log("line " + std::to_string(i));  // returns although nobody reads
        // Let the reader catch up: first the junk, then the lines that were kept.
        std::string got = p.readUntil("log lines dropped\n");
        ASSERT_GE(got.size(), stuffed);
        auto seen = lines(got.substr(stuffed));
        ASSERT_GE(seen.size(), 2u);
        int kept = static_cast<int>(seen.size()) - 1;
        for (int i = 0; i < kept; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], "line " + std::to_string(i));
        EXPECT_LE(kept, 16) << "at most the lines taken at the first wake-up and a full queue";
        EXPECT_EQ(seen.back(), std::to_string(logged - kept) + " log lines dropped");

        logger.log("after");
        logger.flush();
        EXPECT_EQ(p.readUntil("after\n"), "after\n");
    }
}

TEST(LineLogger, FatalWritesQueuedLinesThenItsOwnAndEnds) {
    pipeEnds p;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        lineLogger logger(p.write);
        logger.log("one");
        logger.log("two");
        logger.fatal("three");
    }
    ::close(p.write);
    p.write = -1;
    EXPECT_EQ(p.readUntil("three\n"), "one\ntwo\nthree\n");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace base
