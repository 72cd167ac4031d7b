// The account gate: a count of places and two queues, re-checks first.
#include "corvane/secure/account_gate.h"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>

namespace corvane {

accountGate::ticket accountGate::enter(kind k, const asio::any_io_executor& ex) {
    auto w = std::make_shared<waiter>(ex);
    w->timer.expires_at(asio::steady_timer::time_point::max());
    (k == kind::recheck ? rechecks_ : logins_).push_back(w);
    grantWaiting();
    return ticket(*this, std::move(w));
}

void accountGate::grantWaiting() {
    while (running_ < limit_ && waiting() > 0) {
        auto& queue = rechecks_.empty() ? logins_ : rechecks_;
        auto w = std::move(queue.front());
        queue.pop_front();
        w->granted = true;
        ++running_;
        w->timer.cancel();
    }
}

void accountGate::release(const std::shared_ptr<waiter>& w) {
    if (w->granted) {
        --running_;
        grantWaiting();
        return;
    }
    for (auto* queue : {&rechecks_, &logins_}) std::erase(*queue, w);
}

accountGate::ticket::~ticket() {
    if (w_) gate_->release(w_);
}

bool accountGate::ticket::granted() const { return w_ && w_->granted; }

asio::awaitable<bool> accountGate::ticket::wait() {
    if (w_->granted) co_return true;
    // The timer never expires: only a grant (or the caller's cancellation) ends the wait.
    auto w = w_;
    (void)co_await w->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return w->granted;
}

}  // namespace corvane
