// trackedConn: an accepted TCP connection with read and write deadlines and a done signal that
// fires once, on its first close, so other tasks can wait for the connection's end.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace corvane {

class trackedConn : public std::enable_shared_from_this<trackedConn> {
public:
    using clock = std::chrono::steady_clock;
    using executor_type = asio::ip::tcp::socket::executor_type;

    [[nodiscard]] static std::shared_ptr<trackedConn> make(asio::ip::tcp::socket socket);
    trackedConn(const trackedConn&) = delete;
    trackedConn& operator=(const trackedConn&) = delete;

    [[nodiscard]] asio::ip::tcp::socket& socket() { return socket_; }
    [[nodiscard]] executor_type get_executor() { return socket_.get_executor(); }
    // The peer's address as it was at accept, so it can be named even after the peer has gone.
    [[nodiscard]] base::result<asio::ip::tcp::endpoint> remoteEndpoint() const;
    [[nodiscard]] base::result<asio::ip::tcp::endpoint> localEndpoint() const;

    // A deadline is a point in time after which pending and new operations of that direction fail;
    // it never closes the connection. std::nullopt removes it.
    void setDeadline(std::optional<clock::time_point> at);
    void setReadDeadline(std::optional<clock::time_point> at);
    void setWriteDeadline(std::optional<clock::time_point> at);

    // Fires the done signal on the first call only, then closes the socket (every later call closes
    // again, which is harmless). Pending operations end with operation_aborted.
    base::status close();
    [[nodiscard]] bool done() const { return done_; }
    // Completes once the connection has been closed.
    asio::awaitable<void> waitDone();

    // The stream operations, so the connection works with asio::async_read/async_write. An operation
    // started after its deadline fails with timed_out; one pending when it passes ends with
    // operation_aborted.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return startOp(read_, buffers, std::forward<Token>(token), [](auto& s, const auto& b, auto&& h) {
            s.async_read_some(b, std::forward<decltype(h)>(h));
        });
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return startOp(write_, buffers, std::forward<Token>(token), [](auto& s, const auto& b, auto&& h) {
            s.async_write_some(b, std::forward<decltype(h)>(h));
        });
    }

private:
    // One direction's deadline and the watchdog that enforces it.
    struct watch {
        explicit watch(const executor_type& ex) : timer(ex) {}
        std::optional<clock::time_point> at;
        std::optional<clock::time_point> armedFor;
        asio::steady_timer timer;
        asio::cancellation_signal signal;
    };

    explicit trackedConn(asio::ip::tcp::socket socket);
    void arm(watch& w);
    static void disarm(watch& w);

    template <class Buffers, class Token, class Start>
    auto startOp(watch& w, const Buffers& buffers, Token&& token, Start start) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this, &w, start](auto handler, const Buffers& b) {
                if (!w.at) return start(socket_, b, std::move(handler));
                if (clock::now() >= *w.at) {
                    auto ex = asio::get_associated_executor(handler, socket_.get_executor());
                    return asio::post(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(asio::error::timed_out, std::size_t{0});
                    });
                }
                arm(w);
                start(socket_, b, asio::bind_cancellation_slot(w.signal.slot(), std::move(handler)));
            },
            token, buffers);
    }

    asio::ip::tcp::socket socket_;
    base::result<asio::ip::tcp::endpoint> remote_;
    watch read_;
    watch write_;
    bool done_ = false;
    std::unique_ptr<asio::steady_timer> doneWaiter_;
};

}  // namespace corvane
