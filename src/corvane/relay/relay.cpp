// The relay loop, the admission slots, the client table, each client's handler task and the runner.
// A connection that arrives when its source already holds its share of admission slots, or of
// registered connections, is closed without a word, as is one that finds every slot taken.
#include "corvane/relay/relay.h"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/log.h"
#include "corvane/net/endpoint.h"
#include "corvane/relay/frame.h"
#include "corvane/relay/frame_reader.h"
#include "corvane/relay/hello.h"
#include "base/open_files.h"
#include "corvane/relay/relay_peer.h"
#include "corvane/relay/source_address.h"
#include "corvane/relay/stun.h"

namespace corvane {

namespace {

using asio::experimental::as_tuple;

struct relayState {
    authorizeFn authorize;
    relayOptions options;
    int slotsTaken = 0;  // connections inside authorize
    // Per source address, entries dropped at zero: connections inside authorize, and registered ones.
    std::map<sourceAddress, int> admittingFrom;
    std::map<sourceAddress, int> registeredFrom;
    std::uint64_t open = 0;  // accepted connections not yet closed
    std::optional<std::uint64_t> capacity;  // connections that fit under the open-file limit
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

// Stores the new client under its key, closing an older connection that held the key.
std::shared_ptr<relayPeer> registerPeer(relayState& st, const key& k, std::shared_ptr<trackedConn> c) {
    auto me = std::make_shared<relayPeer>(std::move(c), st.options.limits);
    if (auto [it, fresh] = st.clients.try_emplace(k, me); !fresh) {
        auto older = std::exchange(it->second, me);
        (void)older->conn->close();
    }
    return me;
}

// Removes the client's entry only while it is still this connection's: a newer one stays.
void unregisterPeer(relayState& st, const key& k, const std::shared_ptr<relayPeer>& me) {
    if (auto it = st.clients.find(k); it != st.clients.end() && it->second == me) st.clients.erase(it);
}

// Forwards a batch of whole frames from one sender: rewrites each key field to the sender's key,
// counts data frames, and hands runs of consecutive frames for one destination to the destination in
// a single piece; that never waits. Frames for a key nobody holds are dropped.
void forwardBatch(relayState& st, const key& from, std::span<std::uint8_t> frames, std::int64_t& relayed) {
    std::shared_ptr<relayPeer> runDest;
    std::size_t runStart = 0;
    std::size_t at = 0;
    while (at < frames.size()) {
        std::uint8_t* f = frames.data() + at;
        std::size_t size = frameHeaderSize + base::loadBe16(f + frameLengthOffset);
        auto dest = lookup(st, f + frameKeyOffset);
        if (runDest && dest != runDest) {
            runDest->forward(frames.subspan(runStart, at - runStart));
            runDest = nullptr;
        }
        if (f[frameTypeOffset] == frameData) ++relayed;
        std::memcpy(f + frameKeyOffset, from.bytes.data(), from.bytes.size());
        if (dest && !runDest) {
            runDest = std::move(dest);
            runStart = at;
        }
        at += size;
    }
    if (runDest) runDest->forward(frames.subspan(runStart, at - runStart));
}

// Reads and forwards until the client's stream ends or fails.
template <class Stream>
asio::awaitable<void> forwardAll(relayState& st, const key& from, Stream& stream, std::int64_t& relayed) {
    frameReader<Stream> reader(stream, st.pool);
    for (;;) {
        auto frames = co_await reader.next();
        if (!frames) co_return;
        forwardBatch(st, from, *frames, relayed);
        reader.consume(frames->size());
        // Reads and writes that find their socket ready complete without suspending, so a sender
        // that never runs dry would keep the loop to itself; give the others a turn per batch.
        co_await asio::post(asio::use_awaitable);
    }
}

asio::awaitable<void> servePeer(relayState& st, const key& k, trackedConn& c, std::int64_t& relayed) {
    if (auto* s = c.stream().plain()) {
        asio::error_code ec;
        s->non_blocking(true, ec);
        if (ec) co_return;
        co_await forwardAll(st, k, *s, relayed);
        co_return;
    }
    // TLS, read by readiness too: as many records per receive call as the socket holds.
    co_await forwardAll(st, k, *c.stream().tls(), relayed);
}

// Counts one more connection from `from`; the entry goes when the count is back to zero.
void take(std::map<sourceAddress, int>& counts, const sourceAddress& from) { ++counts[from]; }
void release(std::map<sourceAddress, int>& counts, const sourceAddress& from) {
    if (auto it = counts.find(from); it != counts.end() && --it->second <= 0) counts.erase(it);
}
int countOf(const std::map<sourceAddress, int>& counts, const sourceAddress& from) {
    auto it = counts.find(from);
    return it == counts.end() ? 0 : it->second;
}

asio::awaitable<void> handleClient(std::shared_ptr<relayState> st, std::shared_ptr<trackedConn> c, sourceAddress from) {
    onExit closeConn([&] {
        (void)c->close();
        --st->open;
    });
    auto k = co_await st->authorize(*c);
    --st->slotsTaken;
    release(st->admittingFrom, from);
    if (!k) co_return;
    if (countOf(st->registeredFrom, from) >= st->options.limits.registeredPerSource) co_return;
    take(st->registeredFrom, from);
    onExit unregisterSource([&] { release(st->registeredFrom, from); });

    auto me = registerPeer(*st, *k, c);
    auto remote = c->remoteEndpoint();
    base::logLine("+ " + k->shortString() + " from " + (remote ? endpointText(*remote) : "?"));
    std::int64_t relayed = 0;
    onExit unregister([&] {
        unregisterPeer(*st, *k, me);
        base::logLine("- " + k->shortString() + " (relayed " + std::to_string(relayed) + " data frames)");
    });
    co_await servePeer(*st, *k, *c, relayed);
}

// Accept errors that say "not now" rather than "never": out of descriptors (the system's, or ours when
// other code took them) or memory, or a client that gave up while queued. Ending the relay on them
// would let any client flood take it down, so the loop waits a little (more each time in a row) and
// accepts again.
bool passingAcceptError(const asio::error_code& ec) {
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EPROTO:
            return ec.category() == asio::system_category();
        default:
            return false;
    }
}

void admit(const std::shared_ptr<relayState>& st, asio::ip::tcp::socket socket, const asio::any_io_executor& ex) {
    // Frames are written whole, and a datagram held back waiting for an acknowledgement would only
    // add latency to the tunnel inside.
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto stream = st->options.wrap ? st->options.wrap(std::move(socket)) : relayStream(std::move(socket));
    auto c = trackedConn::make(std::move(stream), *st->options.clock);
    auto remote = c->remoteEndpoint();
    const auto& limits = st->options.limits;
    if (!remote || st->slotsTaken >= limits.admissionSlots) {
        (void)c->close();  // refused without a word: nothing written, nothing logged
        return;
    }
    auto from = sourceOf(remote->address());
    if (countOf(st->admittingFrom, from) >= limits.admissionSlotsPerSource) {
        (void)c->close();
        return;
    }
    ++st->slotsTaken;
    take(st->admittingFrom, from);
    ++st->open;
    // A handler's end matters only to its own connection, which it closes on every way out; an
    // exception (memory exhaustion) is dropped so it cannot take the other clients down.
    asio::co_spawn(ex, handleClient(st, std::move(c), from), [](std::exception_ptr) {});
}

asio::awaitable<base::status> acceptLoop(asio::ip::tcp::acceptor& ln, std::shared_ptr<relayState> st) {
    constexpr std::chrono::milliseconds firstPause{5}, longestPause{1000};
    auto ex = co_await asio::this_coro::executor;
    std::chrono::milliseconds pause{0};
    for (;;) {
        // At capacity the next client waits in the listen queue until one leaves, and the process
        // keeps descriptors free for everything else it does.
        if (st->capacity && st->open >= *st->capacity) {
            pause = std::clamp(pause * 2, firstPause, longestPause);
            (void)co_await st->options.clock->sleepFor(pause);
            continue;
        }
        auto [ec, socket] = co_await ln.async_accept(as_tuple(asio::use_awaitable));
        if (ec && passingAcceptError(ec)) {
            pause = std::clamp(pause * 2, firstPause, longestPause);
            (void)co_await st->options.clock->sleepFor(pause);
            continue;
        }
        if (ec) co_return base::fail(ec);
        pause = std::chrono::milliseconds{0};
        admit(st, std::move(socket), ex);
    }
}

std::string boundText(const asio::ip::tcp::acceptor& ln, const std::string& listen) {
    asio::error_code ec;
    auto bound = ln.local_endpoint(ec);
    return ec ? listen : endpointText(bound);
}

}  // namespace

asio::awaitable<base::status> relayLoop(asio::ip::tcp::acceptor& ln, std::string listen, authorizeFn authorize,
                                        relayOptions options) {
    auto address = boundText(ln, listen);
    base::logLine("relay listening on " + address);

    auto& io = static_cast<asio::io_context&>(ln.get_executor().context());
    auto udp = listenUdp(io, listen);
    if (!udp) co_return std::unexpected(std::move(udp.error()));
    auto pc = std::make_shared<asio::ip::udp::socket>(std::move(*udp));
    // The responder ends silently when its socket fails or is closed below; nothing waits for it.
    asio::co_spawn(
        ln.get_executor(), [pc]() -> asio::awaitable<void> { co_await serveStun(*pc); }, asio::detached);

    auto st = std::make_shared<relayState>();
    st->authorize = std::move(authorize);
    st->options = std::move(options);
    st->capacity = base::connectionCapacity();
    auto result = co_await acceptLoop(ln, st);
    asio::error_code ignored;
    pc->close(ignored);
    if (!result) co_return base::fail(base::wrap("accept tcp " + address, std::move(result.error())));
    co_return result;
}

base::status serveRelay(asio::io_context& io, const std::string& listen, authorizeFn authorize,
                        relayOptions options) {
    auto ln = listenTcp(io, listen);
    if (!ln) return std::unexpected(std::move(ln.error()));
    // The listener lives on with the process: the caller's fatal line ends it.
    auto listener = std::make_shared<asio::ip::tcp::acceptor>(std::move(*ln));
    std::optional<base::status> outcome;
    asio::co_spawn(io, relayLoop(*listener, listen, std::move(authorize), std::move(options)),
                   [&, listener](std::exception_ptr e, base::status r) {
                       outcome = e ? base::fail("relay stopped unexpectedly") : std::move(r);
                       io.stop();
                   });
    io.run();
    if (!outcome) return base::fail("relay stopped unexpectedly");
    return *outcome;
}

base::status runRelay(asio::io_context& io, const std::string& listen) {
    base::raiseOpenFileLimit();
    return serveRelay(io, listen, plainAuthorize);
}

}  // namespace corvane
