// Forwarding to a registered client: a direct non-blocking write, then the bounded queue and its
// writer.
#include "corvane/relay/relay_peer.h"

#include <asio/experimental/as_tuple.hpp>

#include "base/bytes.h"
#include "corvane/relay/frame.h"

namespace corvane {

namespace {

std::size_t frameSizeAt(std::span<const std::uint8_t> frames, std::size_t at) {
    return frameHeaderSize + base::loadBe16(frames.data() + at + frameLengthOffset);
}

}  // namespace

relayPeer::relayPeer(std::shared_ptr<trackedConn> c, const relayLimits& limits)
    : conn(std::move(c)), queueLimit_(limits.destinationQueueBytes), stallLimit_(limits.destinationStallLimit) {}

void relayPeer::forward(std::span<const std::uint8_t> frames) {
    if (conn->done() || frames.empty()) return;
    std::size_t wrote = 0;
    // Nothing waiting: the frames go straight to the connection without waiting, so a destination
    // that keeps up costs no copy. A plain socket takes what fits; a TLS stream seals them straight
    // into its records, which may still wait for the socket: the writer then sees them out.
    if (!draining_) {
        asio::error_code ec;
        auto* plain = conn->stream().plain();
        auto* tls = plain ? nullptr : conn->stream().tls();
        while (wrote < frames.size() && !ec) {
            auto rest = asio::buffer(frames.data() + wrote, frames.size() - wrote);
            wrote += plain ? plain->write_some(rest, ec) : tls->write_some(rest, ec);
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            (void)conn->close();
            return;
        }
        if (wrote == frames.size() && (plain || tls->unsent() == 0)) return;
    }
    // A frame that went out in part must be finished whatever the bound says.
    std::size_t start = 0;
    while (start < wrote && start + frameSizeAt(frames, start) <= wrote) start += frameSizeAt(frames, start);
    std::size_t mustKeep = start < wrote ? start + frameSizeAt(frames, start) - wrote : 0;
    enqueue(frames.subspan(wrote), mustKeep);
    if (!draining_ && (queued() > 0 || recordsWaiting())) {
        draining_ = true;
        // The writer holds the record for as long as it runs; its errors close the connection.
        asio::co_spawn(conn->get_executor(), [self = shared_from_this()] { return self->drain(); }, asio::detached);
    }
}

void relayPeer::enqueue(std::span<const std::uint8_t> frames, std::size_t mustKeep) {
    std::size_t take = mustKeep;
    while (take < frames.size()) {
        std::size_t size = frameSizeAt(frames, take);
        if (queued() + take + size > queueLimit_) break;
        take += size;
    }
    pending_.insert(pending_.end(), frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(take));
}

bool relayPeer::recordsWaiting() {
    auto* tls = conn->stream().tls();
    return tls && tls->unsent() > 0;
}

asio::awaitable<void> relayPeer::drain() {
    trackedConn& c = *conn;
    while (!c.done()) {
        if (sent_ == sending_.size()) {
            sending_.clear();
            sent_ = 0;
            std::swap(sending_, pending_);
            // With nothing new, an empty write still waits for sealed records to reach the socket.
            if (sending_.empty() && !recordsWaiting()) break;
        }
        // Any progress ends the write, so the limit counts from the last byte the client took.
        c.setWriteDeadline(c.clock().now() + stallLimit_);
        auto [ec, n] = co_await c.async_write_some(asio::buffer(sending_.data() + sent_, sending_.size() - sent_),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
        sent_ += n;
        // Stalled past the limit, or failed: part of a frame may be out, so the stream cannot go on.
        if (ec) (void)c.close();
    }
    c.setWriteDeadline(std::nullopt);
    // An idle client holds no queue memory.
    sending_ = {};
    pending_ = {};
    sent_ = 0;
    draining_ = false;
}

}  // namespace corvane
