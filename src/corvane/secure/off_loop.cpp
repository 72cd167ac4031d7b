// The process's pool for blocking work.
#include "corvane/secure/off_loop.h"

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace corvane {

namespace {

// The pool's threads run at a lower priority than the event loop: on a busy machine a burst of TLS
// handshakes and key agreements then slows the logins themselves, not the forwarding for nodes
// that are already in. The lowest priority measured best: logins still complete at over 1,000/s on an
// idle machine.
constexpr int poolNiceness = 19;
constexpr int poolThreads = 2;

class lowPriorityPool {
public:
    explicit lowPriorityPool(int count) {
        for (int i = 0; i < count; ++i) {
            workers_.emplace_back([this] {
#ifdef __linux__
                // On Linux the niceness is per thread.
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), poolNiceness);
#endif
                pool_.attach();
            });
        }
    }
    ~lowPriorityPool() {
        pool_.stop();
        for (auto& w : workers_) w.join();
    }
    lowPriorityPool(const lowPriorityPool&) = delete;
    lowPriorityPool& operator=(const lowPriorityPool&) = delete;

    asio::thread_pool& pool() { return pool_; }

private:
    asio::thread_pool pool_{0};
    std::vector<std::thread> workers_;
};

}  // namespace

asio::thread_pool& blockingPool() {
    static lowPriorityPool pool(poolThreads);
    return pool.pool();
}

bool waitForBlockingWork(std::chrono::milliseconds limit) {
    // One marker for each thread of the pool, and none leaves its marker before every thread has
    // taken one: the queue is first in, first out, so every job queued earlier has then finished.
    struct markers {
        std::latch taken{poolThreads};
        std::latch left{poolThreads};
    };
    auto m = std::make_shared<markers>();
    for (int i = 0; i < poolThreads; ++i)
        asio::post(blockingPool(), [m] {
            m->taken.arrive_and_wait();
            m->left.count_down();
        });
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!m->left.try_wait()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace corvane
