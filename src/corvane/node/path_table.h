// The node's path state and every decision made on it, without I/O: which peers exist, where each
// one's direct UDP path points, which endpoints may send WireGuard datagrams, the outstanding
// pings and the node's public endpoint. Time comes in as `now`; the node's tasks do the sending.
//
// Every time limit here is strict (an elapsed time equal to the limit does not pass), and a time
// stamp that was never set counts as infinitely long ago.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/ip/udp.hpp>
// clang-format on
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "corvane/identity/key.h"
#include "corvane/node/disco.h"

namespace corvane {

using udpEndpoint = asio::ip::udp::endpoint;
using timeStamp = std::optional<base::timePoint>;  // empty: never

inline constexpr std::chrono::seconds tickPeriod{1};
inline constexpr std::chrono::seconds stunRefresh{20};
inline constexpr std::chrono::seconds directSilence{15};
inline constexpr std::chrono::seconds keepAlivePing{5};
inline constexpr std::chrono::seconds callMeRepeat{5};
inline constexpr std::chrono::seconds pingExpiry{10};
inline constexpr std::chrono::seconds callMeAnswerGap{1};

// True when more than `limit` has passed since `t` (always for a stamp never set).
[[nodiscard]] bool moreThan(const timeStamp& t, base::timePoint now, base::duration limit);

struct peerState {
    key psk;
    std::optional<udpEndpoint> direct;  // empty: no direct path, datagrams go by the relay
    timeStamp lastPong;
    timeStamp lastPing;
    timeStamp lastCallMe;
    // The peer's pings taken within their life, by transaction id: a second copy is a replay.
    std::map<txid, base::timePoint> pingsSeen;
    int pongTasks = 0;  // pong tasks of the node running for this peer
    timeStamp lastHeard;  // anything authenticated or relayed under its key, or since it was added
};

// How an endpoint came into addrToPeer: a ping only claims it (forgotten unless a pong from it
// answers one of our pings in time), a pong confirms it.
struct addrNote {
    base::timePoint since;
    bool confirmed = false;
};

struct pendingPing {
    key peer;
    base::timePoint sent;
};

// What an authenticated-or-not probe led to.
struct probeOutcome {
    enum class what {
        dropped,    // wrong sender, wrong MAC, or a pong nobody waits for
        ping,       // answer with a pong; ping back when the peer had no direct path
        pong,       // accepted; the direct path was already set
        pathSet,    // accepted, and it set the peer's direct path to the pong's source
    } result = what::dropped;
    key psk;                 // ping: the pair key the pong is made with
    bool hadDirect = false;  // ping: whether the peer had a direct path when the ping came
    base::duration rtt{};    // pathSet: time since the answered ping was sent
};

// What one maintenance tick decided: pings go out first, then call-me-maybes.
struct tickPlan {
    std::vector<std::pair<key, udpEndpoint>> pings;
    std::vector<key> callMes;
};

class pathTable {
public:
    std::map<key, peerState> peers;          // every peer ever added
    std::map<udpEndpoint, key> addrToPeer;   // where WireGuard datagrams are accepted from
    std::map<udpEndpoint, addrNote> addrNotes;  // beside addrToPeer; an entry without one counts as confirmed
    std::map<txid, pendingPing> pending;     // outstanding pings by transaction id
    std::optional<udpEndpoint> stunAddr;     // the node's public endpoint, once discovered

    // Adds the peer with its pair key; a known peer is left as it is, its key included.
    void addPeer(const key& pub, const key& psk);
    [[nodiscard]] std::optional<udpEndpoint> directOf(const key& peer) const;
    [[nodiscard]] std::optional<key> peerAt(const udpEndpoint& from) const;

    // Records a ping about to be sent; the pair key to sign it with, or empty for an unknown peer.
    // A peer's outstanding pings are capped: past the cap its oldest is forgotten.
    [[nodiscard]] std::optional<key> recordPing(const key& peer, const txid& id, base::timePoint now);
    // Authenticates a received probe and applies it. A ping is dropped when it is a replay, when the
    // peer sent too many lately, or when its source is new and the peer already claims as many
    // unconfirmed endpoints as allowed (or its source is another peer's). Only a pong that answers
    // our pending ping to its sender enters or confirms its source.
    [[nodiscard]] probeOutcome acceptProbe(const discoMessage& m, const udpEndpoint& from, base::timePoint now);

    // Notes a call-me-maybe being built for the peer. Empty for an unknown peer (nothing is sent);
    // otherwise the public endpoint, if known, which leads the candidates.
    [[nodiscard]] std::optional<std::optional<udpEndpoint>> noteCallMe(const key& peer, base::timePoint now);
    // For a call-me-maybe from `src`: empty when `src` is unknown (ignore it whole), else whether
    // to answer it (more than a second since ours to that peer).
    [[nodiscard]] std::optional<bool> callMeAnswerDue(const key& src, base::timePoint now) const;
    // Peers without a direct path: when the public endpoint is new they are owed a call-me-maybe
    // that names it, rather than waiting for the next repetition.
    [[nodiscard]] std::vector<key> peersWithoutDirect() const;
    // How long until a call-me-maybe may go to the peer under the one-second rule that answers keep
    // (zero: now); empty for an unknown peer.
    [[nodiscard]] std::optional<base::duration> callMeWait(const key& peer, base::timePoint now) const;
    // A punch task keeps going while its peer exists and has no direct path.
    [[nodiscard]] bool punchGoesOn(const key& peer) const;
    // Stores the public endpoint; true when it differs from the one held before.
    bool storeStunAddr(const udpEndpoint& ep);

    // One maintenance tick: drops direct paths silent for more than 15 s (calling `lost` for each,
    // right after the path is cleared), queues keep-alive pings and call-me-maybes, and forgets
    // pings (sent and seen) and unconfirmed endpoints older than 10 s.
    [[nodiscard]] tickPlan tick(base::timePoint now, const std::function<void(const key&)>& lost);

    // Endpoints in addrToPeer for the peer: all of them, or only those no pong confirmed yet.
    [[nodiscard]] std::size_t addrsOf(const key& peer, bool unconfirmedOnly = false) const;
    [[nodiscard]] std::size_t pendingOf(const key& peer) const;
    // Forgets the peer with every endpoint and ping of it; false when it was not known.
    bool removePeer(const key& peer);
    // Notes that something came from the peer (nothing for an unknown key).
    void heard(const key& peer, base::timePoint now);
    // The peer heard from longest ago, if any.
    [[nodiscard]] std::optional<key> longestSilent() const;

private:
    bool admitPingSource(const key& sender, const udpEndpoint& from, base::timePoint now);
    bool admitPongSource(const key& sender, const udpEndpoint& from, base::timePoint now);
    void forgetAddr(const udpEndpoint& ep);
};

}  // namespace corvane
