// The process's pool for blocking work.
#include "corvane/secure/off_loop.h"

namespace corvane {

asio::thread_pool& blockingPool() {
    static asio::thread_pool pool(2);
    return pool;
}

}  // namespace corvane
