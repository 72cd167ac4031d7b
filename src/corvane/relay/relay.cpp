// The relay loop, the admission slots, the client table, each client's handler task and the runner.
#include "corvane/relay/relay.h"

#include <sys/resource.h>

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/log.h"
#include "corvane/relay/frame.h"
#include "corvane/relay/frame_reader.h"
#include "corvane/net/endpoint.h"
#include "corvane/relay/hello.h"
#include "corvane/relay/relay_peer.h"
#include "corvane/relay/stun.h"

namespace corvane {

namespace {

using asio::experimental::as_tuple;

struct relayState {
    authorizeFn authorize;
    int slotsTaken = 0;  // connections inside authorize
    // An ordered map: keys are chosen by clients, so a hash of a few key bytes could be made to collide.
    std::map<key, std::shared_ptr<relayPeer>> clients;
    frameBufferPool pool;
};

template <class F>
struct onExit {
    explicit onExit(F f) : f(std::move(f)) {}
    ~onExit() { f(); }
    onExit(const onExit&) = delete;
    onExit& operator=(const onExit&) = delete;
    F f;
};

std::shared_ptr<relayPeer> lookup(relayState& st, const std::uint8_t* keyBytes) {
    key k;
    std::memcpy(k.bytes.data(), keyBytes, k.bytes.size());
    auto it = st.clients.find(k);
    return it == st.clients.end() ? nullptr : it->second;
}

// Forwards a batch of whole frames from one sender: rewrites each key field to the sender's key,
// counts data frames, and hands runs of consecutive frames for one destination to forwardFrames in
// a single piece. Frames for a key nobody holds are dropped.
asio::awaitable<void> forwardBatch(relayState& st, const key& from, std::span<std::uint8_t> frames,
                                   std::int64_t& relayed) {
    std::shared_ptr<relayPeer> runDest;
    std::size_t runStart = 0;
    std::size_t at = 0;
    while (at < frames.size()) {
        std::uint8_t* f = frames.data() + at;
        std::size_t size = frameHeaderSize + base::loadBe16(f + frameLengthOffset);
        auto dest = lookup(st, f + frameKeyOffset);
        if (runDest && dest != runDest) {
            co_await forwardFrames(*runDest, frames.subspan(runStart, at - runStart));
            runDest = nullptr;
            dest = lookup(st, f + frameKeyOffset);  // the table may have changed meanwhile
        }
        if (f[frameTypeOffset] == frameData) ++relayed;
        std::memcpy(f + frameKeyOffset, from.bytes.data(), from.bytes.size());
        if (dest && !runDest) {
            runDest = std::move(dest);
            runStart = at;
        }
        at += size;
    }
    if (runDest) co_await forwardFrames(*runDest, frames.subspan(runStart, at - runStart));
}

asio::awaitable<void> handleClient(std::shared_ptr<relayState> st, std::shared_ptr<trackedConn> c) {
    onExit closeConn([&] { (void)c->close(); });
    auto k = co_await st->authorize(*c);
    --st->slotsTaken;
    if (!k) co_return;

    auto me = std::make_shared<relayPeer>(c);
    if (auto [it, fresh] = st->clients.try_emplace(*k, me); !fresh) {
        auto older = std::exchange(it->second, me);
        (void)older->conn->close();
    }
    auto remote = c->remoteEndpoint();
    base::logLine("+ " + k->shortString() + " from " + (remote ? endpointText(*remote) : "?"));

    std::int64_t relayed = 0;
    onExit unregister([&] {
        if (auto it = st->clients.find(*k); it != st->clients.end() && it->second == me) st->clients.erase(it);
        base::logLine("- " + k->shortString() + " (relayed " + std::to_string(relayed) + " data frames)");
    });

    asio::error_code ec;
    c->socket().non_blocking(true, ec);
    if (ec) co_return;
    frameReader reader(c->socket(), st->pool);
    for (;;) {
        auto frames = co_await reader.next();
        if (!frames) co_return;
        co_await forwardBatch(*st, *k, *frames, relayed);
        reader.consume(frames->size());
        // Reads and writes that find their socket ready complete without suspending, so a sender
        // that never runs dry would keep the loop to itself; give the others a turn per batch.
        co_await asio::post(asio::use_awaitable);
    }
}

// Accept errors that say "not now" rather than "never": out of descriptors or memory, or a client
// that gave up while queued. Ending the relay on them would let any client flood take it down, so
// the loop waits a little (more each time in a row) and accepts again.
bool passingAcceptError(const asio::error_code& ec) {
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EPROTO:
            return ec.category() == asio::system_category();
        default:
            return false;
    }
}

asio::awaitable<base::status> acceptLoop(asio::ip::tcp::acceptor& ln, std::shared_ptr<relayState> st) {
    constexpr std::chrono::milliseconds firstPause{5}, longestPause{1000};
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pauseTimer(ex);
    std::chrono::milliseconds pause{0};
    for (;;) {
        auto [ec, socket] = co_await ln.async_accept(as_tuple(asio::use_awaitable));
        if (ec && passingAcceptError(ec)) {
            pause = std::clamp(pause * 2, firstPause, longestPause);
            pauseTimer.expires_after(pause);
            co_await pauseTimer.async_wait(as_tuple(asio::use_awaitable));
            continue;
        }
        if (ec) co_return base::fail(ec);
        pause = std::chrono::milliseconds{0};
        // Frames are written whole, and a datagram held back waiting for an acknowledgement would
        // only add latency to the tunnel inside.
        asio::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto c = trackedConn::make(std::move(socket));
        if (st->slotsTaken >= admissionSlots) {
            (void)c->close();  // refused without a word: nothing written, nothing logged
            continue;
        }
        ++st->slotsTaken;
        // A handler's end matters only to its own connection, which it closes on every way out; an
        // exception (memory exhaustion) is dropped so it cannot take the other clients down.
        asio::co_spawn(ex, handleClient(st, std::move(c)), [](std::exception_ptr) {});
    }
}

}  // namespace

asio::awaitable<base::status> relayLoop(asio::ip::tcp::acceptor& ln, std::string listen, authorizeFn authorize) {
    asio::error_code ec;
    auto bound = ln.local_endpoint(ec);
    base::logLine("relay listening on " + (ec ? listen : endpointText(bound)));

    auto& io = static_cast<asio::io_context&>(ln.get_executor().context());
    auto udp = listenUdp(io, listen);
    if (!udp) co_return std::unexpected(std::move(udp.error()));
    auto pc = std::make_shared<asio::ip::udp::socket>(std::move(*udp));
    // The responder ends silently when its socket fails or is closed below; nothing waits for it.
    asio::co_spawn(
        ln.get_executor(), [pc]() -> asio::awaitable<void> { co_await serveStun(*pc); }, asio::detached);

    auto st = std::make_shared<relayState>();
    st->authorize = std::move(authorize);
    auto result = co_await acceptLoop(ln, st);
    pc->close(ec);
    co_return result;
}


namespace {

// Each client needs a descriptor; servers take whatever the hard limit allows.
void raiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

base::status runRelay(const std::string& listen) {
    raiseOpenFileLimit();
    asio::io_context io(1);
    auto ln = listenTcp(io, listen);
    if (!ln) return std::unexpected(std::move(ln.error()));
    std::optional<base::status> outcome;
    asio::co_spawn(io, relayLoop(*ln, listen, plainAuthorize), [&](std::exception_ptr e, base::status r) {
        outcome = e ? base::fail("relay stopped unexpectedly") : std::move(r);
        io.stop();
    });
    io.run();
    if (!outcome) return base::fail("relay stopped unexpectedly");
    return *outcome;
}

}  // namespace corvane
