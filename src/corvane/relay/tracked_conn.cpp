// trackedConn: deadlines as watchdogs on the connection's clock that cancel only the pending
// operation of their direction, and the once-only done signal.
#include "corvane/relay/tracked_conn.h"

#include <asio/experimental/as_tuple.hpp>

namespace corvane {

std::shared_ptr<trackedConn> trackedConn::make(relayStream stream, base::clock& clock) {
    return std::shared_ptr<trackedConn>(new trackedConn(std::move(stream), clock));
}

trackedConn::trackedConn(relayStream stream, base::clock& clock)
    : stream_(std::move(stream)), clock_(clock), watchdogs_(stream_.get_executor()) {
    asio::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? base::result<asio::ip::tcp::endpoint>(base::fail(ec)) : ep;
}

base::result<asio::ip::tcp::endpoint> trackedConn::remoteEndpoint() const { return remote_; }

base::result<asio::ip::tcp::endpoint> trackedConn::localEndpoint() const {
    asio::error_code ec;
    auto ep = stream_.socket().local_endpoint(ec);
    if (ec) return base::fail(ec);
    return ep;
}

void trackedConn::setDeadline(std::optional<base::timePoint> at) {
    setReadDeadline(at);
    setWriteDeadline(at);
}

void trackedConn::setReadDeadline(std::optional<base::timePoint> at) { read_.at = at; }

void trackedConn::setWriteDeadline(std::optional<base::timePoint> at) { write_.at = at; }

// Called as an operation starts under a deadline. A running watchdog is kept when it wakes no later
// than the deadline (it picks a later deadline up when it wakes); otherwise a new one takes over and
// the old one, finding it no longer owns the watch, ends when it wakes.
void trackedConn::arm(watch& w) {
    if (w.armedFor && *w.armedFor <= *w.at) return;
    w.armedFor = *w.at;
    watchdogs_.spawn(watchdog(w, *w.at));
}

asio::awaitable<void> trackedConn::watchdog(watch& w, base::timePoint until) {
    const auto life = co_await asio::this_coro::cancellation_state;
    for (;;) {
        bool woke = co_await clock_.sleepUntil(until);
        // The connection may be gone once the group cancelled this: nothing of it is touched then.
        if (!woke || base::stopped(life) || done_ || w.armedFor != until) co_return;
        if (!w.at) {
            w.armedFor.reset();
            co_return;
        }
        if (clock_.now() < *w.at) {  // the deadline moved later meanwhile
            until = *w.at;
            w.armedFor = until;
            continue;
        }
        w.armedFor.reset();
        // Cancels only an operation bound to this direction's slot; with none pending it does nothing.
        // TLS operations take terminal cancellation only; socket operations take any kind.
        w.signal.emit(asio::cancellation_type::all);
        co_return;
    }
}

base::status trackedConn::close() {
    if (!done_) {
        done_ = true;
        if (doneWaiter_) doneWaiter_->cancel();
        read_.armedFor.reset();
        write_.armedFor.reset();
    }
    asio::error_code ec;
    stream_.close(ec);
    if (ec) return base::fail(ec);
    return {};
}

asio::awaitable<void> trackedConn::waitDone() {
    if (done_) co_return;
    if (!doneWaiter_) {
        doneWaiter_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
        doneWaiter_->expires_at(asio::steady_timer::time_point::max());
    }
    auto self = shared_from_this();
    while (!done_) co_await doneWaiter_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace corvane
