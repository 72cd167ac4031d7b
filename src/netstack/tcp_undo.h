// The undo of a recovery episode: each retransmission is remembered by its range until it is shown needless
// (by an echoed timestamp older than its first resend, or by a duplicate report); once every one of them
// is, the path reordered or stalled rather than dropped, and the episode's reduction is undone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace netstack {

class tcpUndo {
public:
    // A recovery episode starts: its resends are counted from none.
    void beginEpisode();
    // Undone (or impossible): nothing more is counted until the next episode.
    void endEpisode();
    // A range resent, its transmission carrying timestamp `tsVal`.
    void noteResend(std::int64_t start, std::int64_t end, std::uint32_t tsVal);
    // The ACK that filled the hole at `start` echoes `echoed`.
    void provenByTimestamp(std::int64_t start, std::uint32_t echoed);
    // A duplicate report of [left, right).
    void provenByDuplicate(std::int64_t left, std::int64_t right);
    // The episode resent something and every resend proved needless.
    [[nodiscard]] bool allNeedless() const { return unproven_ == 0 && retransmitted_; }

    [[nodiscard]] std::size_t memoryUsed() const { return resends_.capacity() * sizeof(resendRecord); }
    void release() {
        resends_.clear();
        resends_.shrink_to_fit();
    }

private:
    struct resendRecord {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::uint32_t firstTsVal = 0;  // timestamp of its first resend in the episode
        int unproven = 0;              // resends not yet shown needless
    };
    std::vector<resendRecord>::iterator firstAtOrAfter(std::int64_t pos);

    int unproven_ = -1;  // retransmissions of the episode not yet proven needless; -1: no undo possible
    bool retransmitted_ = false;
    std::vector<resendRecord> resends_;  // the episode's resent ranges, by start
};

}  // namespace netstack
