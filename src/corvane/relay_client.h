// A registered relay client and the forwarding of frames to it: one writer at a time through the
// client's write lock, a 5-second deadline per frame, and the stream kept in step.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "corvane/tracked_conn.h"

namespace corvane {

inline constexpr std::chrono::seconds forwardWriteTimeout{5};

// An asynchronous lock for one io_context thread: waiters resume in arrival order.
class writeLock {
public:
    writeLock() = default;
    writeLock(const writeLock&) = delete;
    writeLock& operator=(const writeLock&) = delete;

    asio::awaitable<void> lock();
    void unlock();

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
    std::vector<std::unique_ptr<waiterBase>> waiters_;  // empty for almost every client: no allocation
};

struct relayClient {
    explicit relayClient(std::shared_ptr<trackedConn> c) : conn(std::move(c)) {}
    std::shared_ptr<trackedConn> conn;
    writeLock mu;
};

// Writes one or more whole frames, back to back in `frames`, to the client. Each frame gets 5 seconds
// from the moment its write starts. A frame that times out before any of its bytes went out is
// abandoned and the next one is tried; a frame cut off part way leaves the client's stream out of
// step with no way back, so the client's connection is closed instead. Other write errors abandon
// the rest. Nothing is reported: the sender carries on either way.
asio::awaitable<void> forwardFrames(relayClient& dest, std::span<const std::uint8_t> frames);

}  // namespace corvane
