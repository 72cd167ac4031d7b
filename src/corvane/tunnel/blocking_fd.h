// A descriptor read or written with plain blocking calls on a thread of its own, as an Asio stream
// (AsyncReadStream / AsyncWriteStream). It serves every kind of descriptor alike: pipes, sockets,
// terminals, regular files and devices such as /dev/null, none of which the event loop can wait on
// in the same way (regular files never report readiness), and it leaves the descriptor's status
// flags untouched, so a terminal the shell shares with us is never switched to non-blocking mode.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
// clang-format on
#include <sys/uio.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane {

class blockingFd {
public:
    using executor_type = asio::any_io_executor;

    // Does not take ownership of `fd`. Completions go to the executor of each operation's handler.
    // Fails (throws std::system_error) only when the system has no descriptor left for its wake-up pipe.
    blockingFd(asio::any_io_executor executor, int fd);
    // Stops the thread. An operation still inside its system call is waited for, so destroy it only
    // once its operations have completed (cancel() ends one that waits for its descriptor).
    ~blockingFd();
    blockingFd(const blockingFd&) = delete;
    blockingFd& operator=(const blockingFd&) = delete;

    executor_type get_executor() { return executor_; }

    // Ends the operation that waits for the descriptor, and every later one, with
    // asio::error::operation_aborted: a terminal on standard input may never end by itself. Safe from
    // any thread; a system call already under way still finishes first.
    void cancel();

    // One read(2): the bytes read, or asio::error::eof at the end of input, or the call's error.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& seq) {
                job j;
                j.reading = true;
                for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq) && j.count < j.parts.size(); ++it)
                    j.parts[j.count++] = {const_cast<void*>(static_cast<const void*>(asio::mutable_buffer(*it).data())),
                                          asio::mutable_buffer(*it).size()};
                j.done = erase(std::move(handler));
                submit(std::move(j));
            },
            token, buffers);
    }

    // One write(2): the bytes written, or the call's error (EPIPE when the reader has gone: the
    // thread blocks SIGPIPE, so a vanished reader ends the copy instead of the process).
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& seq) {
                job j;
                for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq) && j.count < j.parts.size(); ++it)
                    j.parts[j.count++] = {const_cast<void*>(asio::const_buffer(*it).data()), asio::const_buffer(*it).size()};
                j.done = erase(std::move(handler));
                submit(std::move(j));
            },
            token, buffers);
    }

private:
    using completion = std::move_only_function<void(std::error_code, std::size_t)>;
    struct job {
        bool reading = false;
        std::array<iovec, 8> parts{};
        std::size_t count = 0;
        completion done;
    };

    // Keeps the handler's executor busy until the thread has finished, then completes there.
    template <class Handler>
    completion erase(Handler handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, executor_));
        return [handler = std::move(handler), work = std::move(work)](std::error_code ec, std::size_t n) mutable {
            auto target = work.get_executor();
            asio::post(target, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            work.reset();
        };
    }

    void submit(job j);
    void run();
    // Waits until the descriptor is ready for the job (or the stream is cancelled), then makes its one
    // system call: the bytes moved, or the error.
    std::size_t transfer(job& j, std::error_code& ec);

    asio::any_io_executor executor_;
    int fd_;
    std::array<int, 2> cancelPipe_{-1, -1};  // a pipe whose readable end tells the thread to give up
    std::mutex mu_;
    std::condition_variable wake_;
    job next_;
    bool hasJob_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace corvane
