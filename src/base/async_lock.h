// A lock for coroutines on one io_context thread: keeps a stream's writes whole when several tasks
// write to it (the relay's per-client write lock, a node's relay connection).
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
// clang-format on
#include <memory>
#include <vector>

#include "base/parked_handler.h"

namespace base {

// Waiters resume in arrival order and the lock passes straight from one holder to the next, so
// nobody can slip in between. Not for use across threads.
class asyncLock {
public:
    asyncLock() = default;
    asyncLock(const asyncLock&) = delete;
    asyncLock& operator=(const asyncLock&) = delete;

    // Completes at once when the lock is free. A waiter destroyed while queued (its coroutine torn
    // down) must not be resumed, so holders are expected to outlive neither the lock nor the io_context.
    asio::awaitable<void> lock();
    void unlock();
    [[nodiscard]] bool held() const { return held_; }
    [[nodiscard]] std::size_t waiting() const { return waiters_.size(); }

private:
    bool held_ = false;
    std::vector<std::unique_ptr<parkedHandler>> waiters_;  // empty for almost every lock: no allocation
};

// Unlocks on every way out of a scope that holds the lock.
class asyncLockGuard {
public:
    explicit asyncLockGuard(asyncLock& l) : lock_(&l) {}
    ~asyncLockGuard() {
        if (lock_) lock_->unlock();
    }
    asyncLockGuard(const asyncLockGuard&) = delete;
    asyncLockGuard& operator=(const asyncLockGuard&) = delete;
    // Gives the lock up before the scope ends.
    void unlock() {
        if (lock_) lock_->unlock();
        lock_ = nullptr;
    }

private:
    asyncLock* lock_;
};

}  // namespace base
