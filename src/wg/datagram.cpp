// The datagram buffer pool.
#include "wg/datagram.h"

namespace wg {

// Recycles buffers of one capacity: take() reuses the most recently returned one or allocates,
// while give() frees buffers of another capacity or beyond the idle limit, so oversized ones never
// enter the list.
datagram datagramPool::take(std::size_t size) {
    if (size > capacity_) {
        datagram d(size);
        d.resize(size);
        return d;
    }
    if (free_.empty()) {
        datagram d(capacity_);
        d.resize(size);
        return d;
    }
    datagram d = std::move(free_.back());
    free_.pop_back();
    d.resize(size);
    return d;
}

void datagramPool::give(datagram&& d) {
    if (d.capacity() != capacity_ || free_.size() >= maxFree_) {
        d = datagram{};
        return;
    }
    if (free_.capacity() == 0) free_.reserve(maxFree_);
    free_.push_back(std::move(d));
}

}  // namespace wg
