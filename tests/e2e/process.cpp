// Process helpers for whole-program tests.
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

// Starts a child with its three standard streams on pipes and collects what comes back, in one of
// two ways. runProgram feeds input, drains both outputs in one poll loop and reaps the child
// before returning. childProcess keeps the child running, hands out its standard error line by
// line and reaps it in wait() or kill(), whichever comes first. Both start through spawnChild and
// report the end through decodeStatus.
extern char** environ;

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// A normal exit keeps its code; death by signal is shifted past 128, so SIGKILL (9) gives 137.
int decodeStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

struct spawned {
    int pid;
    int in, out, err;
};

// Returns the parent's pipe ends, which the caller must close, and a pid it must reap. args[0] has
// to be a path, since posix_spawn does not search PATH.
spawned spawnChild(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
    // input open and never see it end. The dup2 copies on 0, 1 and 2 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    // Pointers are taken only once envStore is complete, because growing it could move the
    // strings.
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // Closing the child's ends here lets reads on out and err reach end of file once the child's
    // side is closed.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn failed: " + args[0]);
    return {pid, in[1], out[0], err[0]};
}

}  // namespace

std::string binary() { return CORVANE_BINARY; }

runResult runProgram(const std::vector<std::string>& args, const std::string& input, std::chrono::milliseconds limit,
                     const std::vector<std::string>& extraEnv) {
    ::signal(SIGPIPE, SIG_IGN);
    auto child = spawnChild(args, extraEnv);
    runResult result;
    std::size_t written = 0;
    if (input.empty()) {
        ::close(child.in);
        child.in = -1;
    } else {
        // Never block on the child's input: it may be waiting for us to read its output first.
        ::fcntl(child.in, F_SETFL, ::fcntl(child.in, F_GETFL) | O_NONBLOCK);
    }
    auto deadline = clock::now() + limit;
    // Runs until both outputs have ended; unfinished input alone does not keep it going.
    while (child.out >= 0 || child.err >= 0) {
        std::vector<pollfd> fds;
        if (child.in >= 0) fds.push_back({child.in, POLLOUT, 0});
        if (child.out >= 0) fds.push_back({child.out, POLLIN, 0});
        if (child.err >= 0) fds.push_back({child.err, POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        // The kill shows up as status 137, and output gathered so far is still returned.
        if (left <= 0) {
            ::kill(child.pid, SIGKILL);
            break;
        }
        if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == child.in) {
                ssize_t n = ::write(child.in, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // SIGPIPE is ignored, so a child that stopped reading shows up as a write error;
                // the rest of the input is then dropped. Closing after the last byte gives the
                // child its end of file.
                if (n < 0 || written == input.size()) {
                    ::close(child.in);
                    child.in = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            std::string& sink = p.fd == child.out ? result.out : result.err;
            if (n > 0) {
                sink.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            ::close(p.fd);
            (p.fd == child.out ? child.out : child.err) = -1;
        }
    }
    for (int fd : {child.in, child.out, child.err})
        if (fd >= 0) ::close(fd);
    int raw = 0;
    ::waitpid(child.pid, &raw, 0);
    result.status = decodeStatus(raw);
    return result;
}

childProcess::childProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    auto child = spawnChild(args, extraEnv);
    pid_ = child.pid;
    ::close(child.in);
    ::close(child.out);
    errFd_ = child.err;
}

childProcess::~childProcess() {
    kill();
    if (errFd_ >= 0) ::close(errFd_);
}

// Bytes past the line feed wait in pending_: reading "ab\ncd" returns "ab" and keeps "cd" for the
// next call. The buffer is searched before descriptor and deadline, so buffered lines still come
// out after end of file or with a limit of zero or less.
std::optional<std::string> childProcess::readErrLine(std::chrono::milliseconds limit) {
    auto deadline = clock::now() + limit;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (errFd_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{errFd_, POLLIN, 0};
        // On a timeout or an interrupted poll, the loop recomputes the time left and decides
        // there.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(errFd_, buf, sizeof buf);
        if (n <= 0) {
            ::close(errFd_);
            errFd_ = -1;
            continue;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<int> childProcess::wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so the status is kept for later calls.
    if (status_) return status_;
    auto deadline = clock::now() + limit;
    for (;;) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = decodeStatus(raw);
            return status_;
        }
        // Checked after waitpid, so even a zero limit notices a child that has already ended.
        if (clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void childProcess::kill() {
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (status_ || pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    // A child that ended before the signal keeps its own exit status; otherwise this records 137.
    status_ = decodeStatus(raw);
}

}  // namespace e2e
