// Node construction, peer configuration, relay frame writing, the path choice of every outbound
// WireGuard datagram, and the node's task bookkeeping.
#include "corvane/node/node.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
// clang-format on
#include <cstdlib>
#include <cstring>

#include "base/core_dumps.h"
#include "base/crypto.h"
#include "base/log.h"
#include "corvane/relay/frame.h"
#include "corvane/node/call_me.h"
#include "corvane/node/limits.h"
#include "corvane/net/endpoint.h"
#include "corvane/net/lookup.h"
#include "corvane/secure/secure_dial.h"
#include "netstack/stack.h"
#include "netstack/tnet.h"
#include "wg/device.h"

namespace corvane {

using asio::experimental::as_tuple;

// The engine's network interface is the stack: decrypted packets go straight into it.
class stackInterface final : public wg::tunInterface {
public:
    explicit stackInterface(netstack::stack& s) : stack_(s) {}
    void deliver(std::span<const std::uint8_t> ipPacket) override { stack_.input(ipPacket); }
    void resumeOutput() override { stack_.resumeOutput(); }

private:
    netstack::stack& stack_;
};

namespace {

constexpr std::chrono::seconds relayDialLimit{10};
constexpr std::size_t stackMtu = 1280;
// About 70 ms of a fast transfer's datagrams, so that a burst survives the loop being busy.
constexpr int udpSocketBuffer = 8 << 20;

// Appends "name=<64 hex digits>\n" to a configuration text reserved large enough beforehand, so
// that no reallocation leaves an unwiped copy of the key behind.
void appendKeyLine(std::string& config, std::string_view name, const key& k) {
    static constexpr std::string_view digits = "0123456789abcdef";
    config += name;
    config += '=';
    for (auto b : k.bytes) {
        config += digits[b >> 4];
        config += digits[b & 0xf];
    }
    config += '\n';
}

// Overwrites a configuration text that held a key; the engine keeps only what it parsed.
void wipeConfig(std::string& config) {
    base::wipe({reinterpret_cast<std::uint8_t*>(config.data()), config.size()});
    config.clear();
}

bool secureRelayWanted() {
    const char* v = std::getenv("CORVANE_SECURE_RELAY");
    return v != nullptr && std::string_view(v) == "1";
}

// Host and port of the relay's address text; an empty host is this machine.
base::result<std::pair<std::string, std::string>> hostAndPort(std::string_view relayAddr) {
    auto parts = splitHostPort(relayAddr);
    if (!parts) return parts;
    if (parts->first.empty()) parts->first = "localhost";
    return parts;
}

asio::awaitable<base::result<asio::ip::tcp::socket>> dialRelay(const std::string& relayAddr, base::clock& clock) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto dialError = [&](base::error cause) { return base::fail(base::wrap("dial tcp " + relayAddr, std::move(cause))); };
    auto target = hostAndPort(relayAddr);
    if (!target) co_return base::fail(target.error());
    // One limit for the name lookup and the connect together: a slow resolver must not hold the node.
    const auto deadline = clock.now() + relayDialLimit;
    auto results = co_await lookupTcp(target->first, target->second, clock, deadline);
    if (!results) co_return dialError(results.error());
    asio::ip::tcp::socket s(ex);
    auto connect = asio::async_connect(s, *results, as_tuple(asio::use_awaitable));
    auto race = std::move(connect) || clock.sleepUntil(deadline);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return dialError(base::error("i/o timeout"));
    auto [cec, ep] = std::get<0>(outcome);
    (void)ep;
    if (cec) co_return dialError(base::error(cec));
    co_return s;
}

asio::awaitable<base::result<relayStream>> connectRelay(const std::string& relayAddr, const key& priv, const key& pub,
                                                        base::clock& clock) {
    // The secure login hands back the connection logged in; no hello follows it.
    if (secureRelayWanted()) {
        auto login = secureDial(relayAddr, priv, clock);
        co_return co_await std::move(login);
    }
    auto s = co_await dialRelay(relayAddr, clock);
    if (!s) co_return base::fail(s.error());
    // The plain hello: our public key, in one write.
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(pub.bytes), as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return base::fail(ec);
    co_return relayStream(std::move(*s));
}

asio::awaitable<base::result<udpEndpoint>> resolveRelayUDP(const std::string& relayAddr) {
    auto target = hostAndPort(relayAddr);
    if (!target) co_return base::fail(target.error());
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(target->first, target->second, as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(ec);
    if (results.empty()) co_return base::fail("no suitable address found");
    auto ep = results.begin()->endpoint();
    co_return udpEndpoint(unmap(ep.address()), ep.port());
}

// Every local address: dual-stack where the host has IPv6, plain IPv4 otherwise.
base::result<asio::ip::udp::socket> openUdp(const asio::any_io_executor& ex, std::uint16_t port) {
    asio::ip::udp::socket s(ex);
    asio::error_code ec;
    udpEndpoint at(asio::ip::address_v6::any(), port);
    s.open(asio::ip::udp::v6(), ec);
    if (ec) {
        at = udpEndpoint(asio::ip::address_v4::any(), port);
        s.open(asio::ip::udp::v4(), ec);
    } else {
        s.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) s.bind(at, ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) return base::fail(base::wrap("listen udp :" + std::to_string(port), base::error(ec)));
    enlargeSocketBuffers(s, udpSocketBuffer);
    return s;
}

}  // namespace

node::node(asio::any_io_executor executor, bool verbose, nodeOptions options)
    : meowed(executor, 1),
      executor_(executor),
      verbose_(verbose),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::systemClock()),
      relay_(relayStream::tcpSocket(executor)),
      udp_(executor),
      tasks_(executor) {
    if (!options_.fatal) options_.fatal = [](std::string_view line) { base::fatal(line); };
    if (!options_.log) options_.log = [](std::string_view line) { base::logLine(line); };
    if (!options_.localAddrs) options_.localAddrs = [](std::uint16_t port) { return localAddrs(port); };
}

node::~node() {
    close();
    base::wipe(priv_.bytes);
}

asio::awaitable<base::result<std::unique_ptr<node>>> newNode(std::string relayAddr, std::optional<key> priv,
                                                             std::uint16_t udpPort, bool verbose,
                                                             nodeOptions options) {
    auto ex = co_await asio::this_coro::executor;
    base::disableCoreDumps();  // the node holds its private key and its peers' pair keys
    std::unique_ptr<node> n(new node(ex, verbose, std::move(options)));
    n->priv_ = priv ? *priv : key{base::randomKey()};
    auto pub = publicKey(n->priv_);
    if (!pub) co_return base::fail(pub.error());
    n->pub_ = *pub;
    n->ip_ = peerIP(n->pub_);

    auto relay = co_await connectRelay(relayAddr, n->priv_, n->pub_, n->clock_);
    if (!relay) co_return base::fail(base::wrap("relay", relay.error()));
    n->relay_ = std::move(*relay);
    asio::error_code ignored;
    n->relay_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    // Reads and writes try at once and wait only when they must.
    n->relay_.non_blocking(true, ignored);
    auto relayUDP = co_await resolveRelayUDP(relayAddr);
    if (!relayUDP) co_return base::fail(base::wrap("relay", relayUDP.error()));
    n->relayUDP_ = *relayUDP;

    auto udp = openUdp(ex, udpPort);
    if (!udp) co_return base::fail(udp.error());
    n->udp_ = std::move(*udp);
    n->udpIsV6_ = n->udp_.local_endpoint().protocol() == asio::ip::udp::v6();

    node* self = n.get();
    n->bind_ = std::make_unique<relayBind>(ex, [self](const key& dst, std::span<const std::span<const std::uint8_t>> p) {
        return self->sendWG(dst, p);
    });
    netstack::stackOptions so;
    so.addresses = {n->ip_};
    so.mtu = stackMtu;
    n->stack_ = std::make_unique<netstack::stack>(ex, so);
    n->tun_ = std::make_unique<stackInterface>(*n->stack_);
    wg::logger engineLog(verbose ? wg::logger::debugging : wg::logger::errors, "wg: ", n->options_.log);
    n->dev_ = std::make_unique<wg::device>(ex, *n->tun_, *n->bind_, std::move(engineLog));
    // The engine says when its queues are full; the stack then holds its output until resumeOutput().
    n->stack_->setOutput(
        [self](std::span<const std::span<const std::uint8_t>> packets) { return self->dev_->sendPackets(packets); });

    std::string config;
    config.reserve(128);
    appendKeyLine(config, "private_key", n->priv_);
    auto configured = n->dev_->set(config);
    wipeConfig(config);
    if (!configured) co_return base::fail(configured.error());
    if (auto r = n->dev_->up(); !r) co_return base::fail(r.error());
    co_return n;
}

netstack::tnet& node::tnet() { return stack_->net(); }

std::uint16_t node::udpPort() const {
    asio::error_code ec;
    auto ep = udp_.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

base::status node::addPeer(const key& peerPub, const key& psk) {
    if (peerExpiry_ && !table_.peers.contains(peerPub) && table_.peers.size() >= peerExpiry_->second) {
        if (auto silent = table_.longestSilent()) (void)removePeer(*silent);
    }
    table_.addPeer(peerPub, psk);
    table_.heard(peerPub, clock_.now());  // a join counts as hearing from it
    auto address = asio::ip::make_address_v6(peerIP(peerPub)).to_string();
    std::string config;
    config.reserve(512);
    config += "public_key=" + peerPub.string() + "\n";
    appendKeyLine(config, "preshared_key", psk);
    config += "endpoint=" + peerPub.string() + "\nreplace_allowed_ips=true\nallowed_ip=" + address + "/128\n";
    auto configured = dev_->set(config);
    wipeConfig(config);
    return configured;
}

base::status node::removePeer(const key& peerPub) {
    if (!table_.removePeer(peerPub)) return {};
    if (auto round = punchRounds_.find(peerPub); round != punchRounds_.end()) {
        round->second->cancel();
        punchRounds_.erase(round);
    }
    return dev_->set("public_key=" + peerPub.string() + "\nremove=true\n");
}

void node::forgetSilentPeers(base::duration silence, std::size_t cap) { peerExpiry_ = {silence, cap}; }

asio::awaitable<base::status> node::send(std::uint8_t typ, const key& dst, std::span<const std::uint8_t> p) {
    if (p.size() > maxFramePayload) co_return base::fail("frame too large");
    std::array<std::span<const std::uint8_t>, 1> one{p};
    co_return co_await writeFrames(typ, dst, one);
}

asio::awaitable<base::status> node::writeFrames(std::uint8_t typ, const key& dst,
                                                std::span<const std::span<const std::uint8_t>> payloads) {
    std::size_t bytes = 0;
    for (auto p : payloads) bytes += frameHeaderSize + p.size();
    if (wmu_.held()) {
        // Frames are datagrams: past the queue's bound they are lost here, as in a full network
        // queue, instead of piling up (with their writers) behind a slow relay.
        if (relayQueuedFrames_ + payloads.size() > maxRelayQueueFrames || relayQueuedBytes_ + bytes > maxRelayQueueBytes)
            co_return base::status{};
    }
    relayQueuedFrames_ += payloads.size();
    relayQueuedBytes_ += bytes;
    co_await wmu_.lock();
    relayQueuedFrames_ -= payloads.size();
    relayQueuedBytes_ -= bytes;
    base::asyncLockGuard guard(wmu_);
    co_return co_await writeFramesLocked(typ, dst, payloads);
}

void node::relayWriteStalled() {
    if (relayStalled_ || closed_) return;
    relayStalled_ = true;
    asio::error_code ignored;
    relay_.close(ignored);  // the reader reports the loss; every later write fails
}

asio::awaitable<base::status> node::sendWG(const key& dst, std::span<const std::uint8_t> p) {
    auto direct = table_.directOf(dst);
    if (!direct) {
        auto sent = co_await send(frameData, dst, p);
        if (!sent) co_return sent;
        if (onPath) onPath("relay");
        co_return base::status{};
    }
    auto sent = co_await udpSend(p, *direct);
    if (!sent) co_return sent;
    if (onPath) onPath("direct");
    co_return base::status{};
}

asio::awaitable<base::status> node::udpSend(std::span<const std::uint8_t> p, const udpEndpoint& to) {
    std::array<std::span<const std::uint8_t>, 1> one{p};
    co_return co_await udpSend(one, to);
}

void node::start() {
    if (started_ || closed_) return;
    started_ = true;
    spawn(readLoop());
    spawn(udpLoop());
    spawn(maintain());
}

void node::close() {
    if (closed_) return;
    closed_ = true;
    tasks_.close();
    if (dev_) dev_->close();
    asio::error_code ignored;
    udp_.close(ignored);
    relay_.close(ignored);
    meowed.close();
}

asio::awaitable<void> node::shutdown() {
    close();
    co_await tasks_.join();
    // The engine's sender may still be inside sendWG, on the relay connection's writer turn.
    if (dev_) co_await dev_->join();
}

void node::logLine(std::string_view line) const { options_.log(line); }

}  // namespace corvane
