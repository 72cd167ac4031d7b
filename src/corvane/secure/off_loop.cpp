// The process's pool for blocking work.
#include "corvane/secure/off_loop.h"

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
    static lowPriorityPool pool(2);
    return pool.pool();
}

}  // namespace corvane
