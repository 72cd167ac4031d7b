// The coroutine lock's queue of waiters.
#include "base/async_lock.h"

// clang-format off
#include <asio/use_awaitable.hpp>
// clang-format on

namespace base {

asio::awaitable<void> asyncLock::lock() {
    if (!held_) {
        held_ = true;
        co_return;
    }
    asio::use_awaitable_t<> token;
    // The handler is stored without being completed, so the coroutine stays suspended until
    // unlock() resumes it.
    co_await asio::async_initiate<asio::use_awaitable_t<>, void()>(
        [this](auto handler) { waiters_.push_back(park(std::move(handler))); },
        token);
}

void asyncLock::unlock() {
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // held_ stays true because ownership moves to this waiter. It leaves the queue before it
    // resumes, so the queue is already consistent if it locks or unlocks again.
    auto next = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    if (waiters_.empty()) waiters_.shrink_to_fit();
    next->resume();
}

}  // namespace base
