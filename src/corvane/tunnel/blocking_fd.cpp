// The thread behind a blocking descriptor: one system call per operation, completions posted back.
#include "corvane/tunnel/blocking_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane {

blockingFd::blockingFd(asio::any_io_executor executor, int fd) : executor_(std::move(executor)), fd_(fd) {
    // pipe2 is not everywhere: close-on-exec is set apart, before any child could be started from here.
    if (::pipe(cancelPipe_.data()) != 0) throw std::system_error(errno, std::system_category(), "wake-up pipe");
    for (int end : cancelPipe_) ::fcntl(end, F_SETFD, FD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

blockingFd::~blockingFd() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    for (int end : cancelPipe_) ::close(end);
}

void blockingFd::cancel() {
    // One byte stays in the pipe for good: every wait from now on sees it.
    const char byte = 1;
    while (::write(cancelPipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void blockingFd::submit(job j) {
    {
        std::lock_guard lock(mu_);
        if (hasJob_) {
            // One operation of each kind at a time, as with Asio's own streams.
            j.done(asio::error::in_progress, 0);
            return;
        }
        next_ = std::move(j);
        hasJob_ = true;
    }
    wake_.notify_one();
}

std::size_t blockingFd::transfer(job& j, std::error_code& ec) {
    for (;;) {
        // Waiting in poll rather than in the call itself lets cancel() end the wait; a descriptor
        // inherited in non-blocking mode (parents built on event loops hand those out) is waited for
        // the same way instead of ending the copy.
        std::array<pollfd, 2> ready{{{fd_, static_cast<short>(j.reading ? POLLIN : POLLOUT), 0}, {cancelPipe_[0], POLLIN, 0}}};
        if (::poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR) continue;
            ec = std::error_code(errno, asio::error::get_system_category());
            return 0;
        }
        if (ready[1].revents != 0) {
            ec = asio::error::operation_aborted;
            return 0;
        }
        ssize_t n = j.reading ? ::readv(fd_, j.parts.data(), static_cast<int>(j.count))
                              : ::writev(fd_, j.parts.data(), static_cast<int>(j.count));
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            ec = std::error_code(errno, asio::error::get_system_category());
            return 0;
        }
        if (n == 0) {
            std::size_t wanted = 0;
            for (std::size_t i = 0; i < j.count; ++i) wanted += j.parts[i].iov_len;
            // Nothing read is the end of input; nothing written would make a copy spin for ever.
            if (wanted > 0) ec = j.reading ? std::error_code(asio::error::eof) : std::error_code(EIO, std::system_category());
        }
        return static_cast<std::size_t>(n);
    }
}

void blockingFd::run() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        job j;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return stop_ || hasJob_; });
            if (!hasJob_) return;
            j = std::move(next_);
        }
        std::error_code ec;
        std::size_t n = transfer(j, ec);
        {
            std::lock_guard lock(mu_);
            hasJob_ = false;
        }
        j.done(ec, n);
    }
}

}  // namespace corvane
