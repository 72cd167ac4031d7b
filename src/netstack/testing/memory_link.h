// An in-memory link between two stack cores on a clock the caller drives: one-way delay with jitter, random
// loss, duplication, reordering, a rate limit with a bounded queue, and a hook to drop chosen packets.
// Deterministic for a given seed. Used by the tests, the benchmarks and the conformance harness.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <vector>

#include "netstack/core.h"
#include "netstack/types.h"

namespace netstack::testing {

struct linkConditions {
    duration delay{};
    duration jitter{};              // uniform extra delay in [0, jitter)
    double loss = 0;                // probability a packet is dropped
    double duplicate = 0;           // probability a packet is delivered twice
    double reorder = 0;             // probability a packet is held back by reorderDelay
    duration reorderDelay{};
    double bytesPerSecond = 0;      // 0: no rate limit
    std::size_t queueBytes = 0;     // with a rate limit: drop when more than this waits; 0: unbounded
    std::uint64_t seed = 1;
};

// One direction of a link.
class memoryLink {
public:
    explicit memoryLink(linkConditions conditions = {}) : conditions_(conditions), random_(conditions.seed) {}

    // Return true to drop this packet (applied before random loss). Sees every packet in order sent.
    std::function<bool(std::span<const std::uint8_t>)> dropIf;

    void setConditions(const linkConditions& conditions) { conditions_ = conditions; }
    [[nodiscard]] const linkConditions& conditions() const { return conditions_; }

    void send(std::span<const std::uint8_t> packet, timePoint now) {
        ++sent_;
        if (dropIf && dropIf(packet)) {
            ++dropped_;
            return;
        }
        if (conditions_.loss > 0 && chance() < conditions_.loss) {
            ++dropped_;
            return;
        }
        timePoint leave = now;
        if (conditions_.bytesPerSecond > 0) {
            timePoint start = std::max(now, linkFree_);
            if (conditions_.queueBytes > 0) {
                double queued = std::chrono::duration<double>(start - now).count() * conditions_.bytesPerSecond;
                if (queued > static_cast<double>(conditions_.queueBytes)) {
                    ++dropped_;
                    return;
                }
            }
            linkFree_ = start + std::chrono::duration_cast<duration>(std::chrono::duration<double>(
                                    static_cast<double>(packet.size()) / conditions_.bytesPerSecond));
            leave = linkFree_;
        }
        int copies = (conditions_.duplicate > 0 && chance() < conditions_.duplicate) ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            timePoint at = leave + conditions_.delay;
            if (conditions_.jitter > duration::zero()) {
                at += std::chrono::duration_cast<duration>(conditions_.jitter * chance());
            }
            if (conditions_.reorder > 0 && chance() < conditions_.reorder) at += conditions_.reorderDelay;
            queue_.push(entry{at, order_++, std::vector<std::uint8_t>(packet.begin(), packet.end())});
        }
    }

    // Holds every packet, queued or still to come, until `until`, then releases them in order: the stall
    // of a relay path (nothing is lost, nothing overtakes).
    void stallUntil(timePoint until) { stallUntil_ = until; }

    [[nodiscard]] std::optional<timePoint> nextDelivery() const {
        if (queue_.empty()) return std::nullopt;
        return std::max(queue_.top().at, stallUntil_);
    }

    // Hands every packet due at `now` to the receiver, in arrival order.
    template <class Receiver>
    std::size_t deliver(timePoint now, Receiver&& receive) {
        std::size_t n = 0;
        if (now < stallUntil_) return 0;
        while (!queue_.empty() && queue_.top().at <= now) {
            auto packet = std::move(const_cast<entry&>(queue_.top()).bytes);
            queue_.pop();
            receive(std::span<const std::uint8_t>(packet));
            ++n;
        }
        return n;
    }

    [[nodiscard]] std::uint64_t sent() const { return sent_; }
    [[nodiscard]] std::uint64_t dropped() const { return dropped_; }
    [[nodiscard]] std::size_t queued() const { return queue_.size(); }

private:
    struct entry {
        timePoint at;
        std::uint64_t order;
        std::vector<std::uint8_t> bytes;
        bool operator>(const entry& other) const { return at != other.at ? at > other.at : order > other.order; }
    };
    double chance() { return std::uniform_real_distribution<double>(0, 1)(random_); }

    linkConditions conditions_;
    std::mt19937_64 random_;
    std::priority_queue<entry, std::vector<entry>, std::greater<>> queue_;
    timePoint linkFree_{};
    timePoint stallUntil_{};
    std::uint64_t order_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
};

// Adapts a function of one packet to the batch output; the receiver is never full.
template <class PerPacket>
std::function<bool(std::span<const std::span<const std::uint8_t>>)> eachPacket(PerPacket perPacket) {
    return [perPacket = std::move(perPacket)](std::span<const std::span<const std::uint8_t>> packets) mutable {
        for (auto p : packets) perPacket(p);
        return true;
    };
}

inline ipv6Address testAddress(std::uint8_t last) {
    ipv6Address a{};
    a[0] = 0xfd;
    a[15] = last;
    return a;
}

// Two stack cores (addresses fd00::1 and fd00::2) joined by a link, on a virtual clock.
class simulation {
public:
    explicit simulation(linkConditions aToB = {}, linkConditions bToA = {},
                        congestionControl congestion = congestionControl::bbr, std::uint64_t seed = 1,
                        connectionConfig tcp = {})
        : a(makeOptions(testAddress(1), congestion, seed, tcp)),
          b(makeOptions(testAddress(2), congestion, seed + 1, tcp)),
          aToB_(aToB),
          bToA_(bToA) {
        a.setOutput(eachPacket([this](std::span<const std::uint8_t> p) { aToB_.send(p, now); }));
        b.setOutput(eachPacket([this](std::span<const std::uint8_t> p) { bToA_.send(p, now); }));
    }

    core a;
    core b;
    timePoint now = timePoint{} + std::chrono::seconds(1000);

    memoryLink& aToB() { return aToB_; }
    memoryLink& bToA() { return bToA_; }

    // One step: deliver what is due, flush both cores, then advance the clock to the next event (if nothing
    // is due now). Returns false when nothing at all is pending.
    bool step() {
        aToB_.deliver(now, [&](std::span<const std::uint8_t> p) { b.input(p, now); });
        bToA_.deliver(now, [&](std::span<const std::uint8_t> p) { a.input(p, now); });
        auto wa = a.flush(now);
        auto wb = b.flush(now);
        std::optional<timePoint> next;
        for (auto t : {wa, wb, aToB_.nextDelivery(), bToA_.nextDelivery()}) {
            if (t && (!next || *t < *next)) next = t;
        }
        if (!next) return false;
        if (*next > now) now = *next;
        return true;
    }

    // Steps until the condition holds (checked after every delivery round, before the clock moves on) or
    // the virtual time limit passes.
    bool runUntil(const std::function<bool()>& done, duration limit) {
        timePoint end = now + limit;
        while (now <= end) {
            aToB_.deliver(now, [&](std::span<const std::uint8_t> p) { b.input(p, now); });
            bToA_.deliver(now, [&](std::span<const std::uint8_t> p) { a.input(p, now); });
            auto wa = a.flush(now);
            auto wb = b.flush(now);
            if (done()) return true;
            std::optional<timePoint> next;
            for (auto t : {wa, wb, aToB_.nextDelivery(), bToA_.nextDelivery()}) {
                if (t && (!next || *t < *next)) next = t;
            }
            if (!next) {
                now += std::chrono::milliseconds(1);
            } else if (*next > now) {
                now = *next;
            }
        }
        return done();
    }

    // Advances the clock by `span`, processing everything on the way.
    void runFor(duration span) {
        timePoint end = now + span;
        while (now < end) {
            aToB_.deliver(now, [&](std::span<const std::uint8_t> p) { b.input(p, now); });
            bToA_.deliver(now, [&](std::span<const std::uint8_t> p) { a.input(p, now); });
            auto wa = a.flush(now);
            auto wb = b.flush(now);
            timePoint next = end;
            for (auto t : {wa, wb, aToB_.nextDelivery(), bToA_.nextDelivery()}) {
                if (t && *t < next) next = *t;
            }
            if (next > now) now = next;
        }
    }

private:
    static coreOptions makeOptions(ipv6Address address, congestionControl congestion, std::uint64_t seed,
                                     const connectionConfig& tcp) {
        coreOptions o;
        o.tcp = tcp;
        o.addresses = {address};
        o.congestion = congestion;
        o.seed = seed;
        return o;
    }

    memoryLink aToB_;
    memoryLink bToA_;
};

}  // namespace netstack::testing
