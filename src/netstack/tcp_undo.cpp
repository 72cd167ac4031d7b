// The undo of a recovery episode: counting resends until each is shown needless.
#include "netstack/tcp_undo.h"

#include <algorithm>

#include "netstack/seq.h"

namespace netstack {

void tcpUndo::beginEpisode() {
    unproven_ = 0;
    retransmitted_ = false;
    resends_.clear();
}

void tcpUndo::endEpisode() {
    unproven_ = -1;
    retransmitted_ = false;
    resends_.clear();
}

std::vector<tcpUndo::resendRecord>::iterator tcpUndo::firstAtOrAfter(std::int64_t pos) {
    return std::lower_bound(resends_.begin(), resends_.end(), pos,
                            [](const resendRecord& r, std::int64_t p) { return r.start < p; });
}

// Undo needs every resend shown needless, each at most once.
void tcpUndo::noteResend(std::int64_t start, std::int64_t end, std::uint32_t tsVal) {
    if (unproven_ < 0) return;
    auto it = firstAtOrAfter(start);
    if (it != resends_.end() && it->start == start) {
        ++it->unproven;
    } else {
        resends_.insert(it, resendRecord{start, end, tsVal, 1});
    }
    ++unproven_;
    retransmitted_ = true;
}

// An echo older than the first resend of the range: an original transmission arrived, so every resend of
// that range was needless.
void tcpUndo::provenByTimestamp(std::int64_t start, std::uint32_t echoed) {
    if (unproven_ <= 0) return;
    auto it = firstAtOrAfter(start);
    if (it == resends_.end() || it->start != start || it->unproven == 0 || !seqLt(echoed, it->firstTsVal)) return;
    unproven_ -= it->unproven;
    it->unproven = 0;
}

// A duplicate report covers whole resent ranges: one copy of each was needless. Duplicates of data never
// resent (the path duplicated it) prove nothing.
void tcpUndo::provenByDuplicate(std::int64_t left, std::int64_t right) {
    if (unproven_ <= 0) return;
    for (auto it = firstAtOrAfter(left); it != resends_.end() && it->end <= right; ++it) {
        if (it->unproven == 0) continue;
        --it->unproven;
        --unproven_;
    }
}

}  // namespace netstack
