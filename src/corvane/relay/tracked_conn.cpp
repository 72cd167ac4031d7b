// trackedConn: deadlines as watchdog timers that cancel only the pending operation of their
// direction, and the once-only done signal.
#include "corvane/relay/tracked_conn.h"

#include <asio/experimental/as_tuple.hpp>

namespace corvane {

std::shared_ptr<trackedConn> trackedConn::make(asio::ip::tcp::socket socket) {
    return std::shared_ptr<trackedConn>(new trackedConn(std::move(socket)));
}

trackedConn::trackedConn(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), read_(socket_.get_executor()), write_(socket_.get_executor()) {
    asio::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    remote_ = ec ? base::result<asio::ip::tcp::endpoint>(base::fail(ec)) : ep;
}

base::result<asio::ip::tcp::endpoint> trackedConn::remoteEndpoint() const { return remote_; }

base::result<asio::ip::tcp::endpoint> trackedConn::localEndpoint() const {
    asio::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) return base::fail(ec);
    return ep;
}

void trackedConn::setDeadline(std::optional<clock::time_point> at) {
    setReadDeadline(at);
    setWriteDeadline(at);
}

void trackedConn::setReadDeadline(std::optional<clock::time_point> at) {
    read_.at = at;
    if (!at) disarm(read_);
}

void trackedConn::setWriteDeadline(std::optional<clock::time_point> at) {
    write_.at = at;
    if (!at) disarm(write_);
}

void trackedConn::disarm(watch& w) {
    if (!w.armedFor) return;
    w.armedFor.reset();
    w.timer.cancel();
}

// Called as an operation starts under a deadline. The watchdog keeps running across operations and
// is moved only when the deadline came earlier than the time it waits for; a later deadline is
// picked up when it wakes.
void trackedConn::arm(watch& w) {
    if (w.armedFor && *w.armedFor <= *w.at) return;
    w.armedFor = *w.at;
    w.timer.expires_at(*w.at);
    w.timer.async_wait([self = shared_from_this(), &w](asio::error_code ec) {
        if (ec || !w.armedFor) return;  // moved or disarmed; whoever did that owns the timer now
        w.armedFor.reset();
        if (!w.at) return;
        if (clock::now() < *w.at) {
            self->arm(w);
            return;
        }
        // Cancels only an operation bound to this direction's slot; with none pending it does nothing.
        w.signal.emit(asio::cancellation_type::total);
    });
}

base::status trackedConn::close() {
    if (!done_) {
        done_ = true;
        if (doneWaiter_) doneWaiter_->cancel();
        disarm(read_);
        disarm(write_);
    }
    asio::error_code ec;
    socket_.close(ec);
    if (ec) return base::fail(ec);
    return {};
}

asio::awaitable<void> trackedConn::waitDone() {
    if (done_) co_return;
    if (!doneWaiter_) {
        doneWaiter_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
        doneWaiter_->expires_at(asio::steady_timer::time_point::max());
    }
    auto self = shared_from_this();
    while (!done_) co_await doneWaiter_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace corvane
