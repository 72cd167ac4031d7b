// The thread behind a blocking descriptor: one system call per operation, completions posted back.
#include "corvane/tunnel/blocking_fd.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

blockingFd::blockingFd(asio::any_io_executor executor, int fd) : executor_(std::move(executor)), fd_(fd) {
    thread_ = std::thread([this] { run(); });
}

blockingFd::~blockingFd() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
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
        ssize_t n;
        for (;;) {
            n = j.reading ? ::readv(fd_, j.parts.data(), static_cast<int>(j.count))
                          : ::writev(fd_, j.parts.data(), static_cast<int>(j.count));
            if (n >= 0) break;
            if (errno == EINTR) continue;
            // A descriptor inherited in non-blocking mode (parents built on event loops hand those
            // out) is waited for here, as a blocking one would be, instead of ending the copy.
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            pollfd ready{fd_, static_cast<short>(j.reading ? POLLIN : POLLOUT), 0};
            while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
            }
        }
        std::error_code ec;
        if (n < 0) ec = std::error_code(errno, asio::error::get_system_category());
        if (n == 0) {
            std::size_t wanted = 0;
            for (std::size_t i = 0; i < j.count; ++i) wanted += j.parts[i].iov_len;
            // Nothing read is the end of input; nothing written would make a copy spin for ever.
            if (wanted > 0) ec = j.reading ? std::error_code(asio::error::eof) : std::error_code(EIO, std::system_category());
        }
        {
            std::lock_guard lock(mu_);
            hasJob_ = false;
        }
        j.done(ec, n < 0 ? 0 : static_cast<std::size_t>(n));
    }
}

}  // namespace corvane
