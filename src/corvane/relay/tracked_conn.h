// trackedConn: an accepted relay connection (plain TCP or TLS, see relayStream) with read and write
// deadlines on the clock it was given, and a done signal that fires once, on its first close, so other
// tasks can wait for the connection's end.
#pragma once

#include <asio.hpp>

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "corvane/relay/relay_stream.h"

namespace corvane {

class trackedConn : public std::enable_shared_from_this<trackedConn> {
public:
    using executor_type = relayStream::executor_type;

    // Deadlines are read from `clock`, which must outlive the connection.
    [[nodiscard]] static std::shared_ptr<trackedConn> make(relayStream stream, base::clock& clock = base::systemClock());
    trackedConn(const trackedConn&) = delete;
    trackedConn& operator=(const trackedConn&) = delete;

    [[nodiscard]] relayStream& stream() { return stream_; }
    [[nodiscard]] asio::ip::tcp::socket& socket() { return stream_.socket(); }
    [[nodiscard]] executor_type get_executor() { return stream_.get_executor(); }
    [[nodiscard]] base::clock& clock() const { return clock_; }
    // The peer's address as it was at accept, so it can be named even after the peer has gone.
    [[nodiscard]] base::result<asio::ip::tcp::endpoint> remoteEndpoint() const;
    [[nodiscard]] base::result<asio::ip::tcp::endpoint> localEndpoint() const;

    // A deadline is a point in time from which pending and new operations of that direction fail;
    // it never closes the connection. std::nullopt removes it.
    void setDeadline(std::optional<base::timePoint> at);
    void setReadDeadline(std::optional<base::timePoint> at);
    void setWriteDeadline(std::optional<base::timePoint> at);

    // Fires the done signal on the first call only, then closes the socket (every later call closes
    // again, which is harmless). Pending operations end with operation_aborted.
    base::status close();
    [[nodiscard]] bool done() const { return done_; }
    // Completes once the connection has been closed.
    asio::awaitable<void> waitDone();

    // The stream operations, so the connection works with asio::async_read/async_write. An operation
    // started at or after its deadline fails with timed_out; one pending when it passes ends with
    // operation_aborted.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return startOp(read_, buffers, std::forward<Token>(token), [](relayStream& s, const auto& b, auto&& h) {
            s.async_read_some(b, std::forward<decltype(h)>(h));
        });
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return startOp(write_, buffers, std::forward<Token>(token), [](relayStream& s, const auto& b, auto&& h) {
            s.async_write_some(b, std::forward<decltype(h)>(h));
        });
    }

private:
    // One direction's deadline and the watchdog that enforces it. `armedFor` is the time the running
    // watchdog sleeps until, if one runs.
    struct watch {
        std::optional<base::timePoint> at;
        std::optional<base::timePoint> armedFor;
        asio::cancellation_signal signal;
    };

    trackedConn(relayStream stream, base::clock& clock);
    void arm(watch& w);
    asio::awaitable<void> watchdog(watch& w, base::timePoint until);

    template <class Buffers, class Token, class Start>
    auto startOp(watch& w, const Buffers& buffers, Token&& token, Start start) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this, &w, start](auto handler, const Buffers& b) {
                if (!w.at) return start(stream_, b, std::move(handler));
                if (clock_.now() >= *w.at) {
                    auto ex = asio::get_associated_executor(handler, stream_.get_executor());
                    return asio::post(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(asio::error::timed_out, std::size_t{0});
                    });
                }
                arm(w);
                start(stream_, b, asio::bind_cancellation_slot(w.signal.slot(), std::move(handler)));
            },
            token, buffers);
    }

    relayStream stream_;
    base::clock& clock_;
    base::result<asio::ip::tcp::endpoint> remote_;
    watch read_;
    watch write_;
    bool done_ = false;
    std::unique_ptr<asio::steady_timer> doneWaiter_;
    // The watchdogs. They hold no reference, so a closed connection is freed without waiting for its
    // deadlines; its destruction cancels them, and a cancelled watchdog touches nothing of it.
    base::taskGroup watchdogs_;
};

}  // namespace corvane
