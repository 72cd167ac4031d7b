// A lock for coroutines on one io_context thread: keeps a stream's writes whole when several tasks
// write to it (the relay's per-client write lock, a node's relay connection).
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
// clang-format on
#include <memory>
#include <vector>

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
    struct waiterBase {
        virtual ~waiterBase() = default;
        virtual void resume() = 0;
    };
    template <class Handler>
    struct waiter final : waiterBase {
        explicit waiter(Handler h) : handler(std::move(h)) {}
        void resume() override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
        }
        Handler handler;
    };

    bool held_ = false;
    std::vector<std::unique_ptr<waiterBase>> waiters_;  // empty for almost every lock: no allocation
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
