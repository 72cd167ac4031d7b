// Every bound on what a remote party can make a node hold or do, in one place. Each is generous for
// an honest peer (a handful of interfaces, one punch round at a time, a ping every few seconds) and
// tight enough that a hostile one, which holds the pair key and can speak from any source address,
// gets no more than a few kilobytes and a few hundred datagrams out of us.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvane {

// Candidates taken from one call-me-maybe, after duplicates and endpoints that can never be a peer
// are left out. A node offers its public endpoint, its advertised one and one per interface.
inline constexpr std::size_t maxCallMeCandidates = 16;

// Outstanding pings per peer. One punch round pings every candidate six times in four seconds, and
// pings live ten seconds; past this the peer's oldest is forgotten (its pong is then ignored).
inline constexpr std::size_t maxPendingPerPeer = 128;

// Source endpoints a peer's pings may add to the endpoints we accept its datagrams from, while no
// pong of ours confirms them. A ping from a new endpoint beyond this is dropped unanswered: a peer
// that holds the pair key could otherwise make us answer any number of forged sources.
inline constexpr std::size_t maxUnconfirmedAddrsPerPeer = 16;

// Endpoints per peer from which its datagrams are accepted, confirmed ones included; a newly
// confirmed one beyond this replaces the peer's oldest that is not its direct path.
inline constexpr std::size_t maxAddrsPerPeer = 16;

// Pings from one peer remembered within their ten-second life, so that a replay is dropped. A peer
// that sends more than this in ten seconds gets no answer until older ones expire.
inline constexpr std::size_t maxPingsSeenPerPeer = 256;

// Pong tasks (a pong and, without a direct path, a ping back) running at once for one peer.
inline constexpr int maxPongTasksPerPeer = 16;

// Discovery requests whose replies are still accepted; one goes out every twenty seconds.
inline constexpr std::size_t maxStunOutstanding = 4;

// Frames waiting for the relay connection behind the one being written. Frames are datagrams: past
// this they are dropped, as a full network queue would, rather than piling up behind a slow relay.
inline constexpr std::size_t maxRelayQueueFrames = 512;
inline constexpr std::size_t maxRelayQueueBytes = std::size_t{4} << 20;

// A relay write that moves no byte for this long ends the relay connection, as a failed write does.
inline constexpr std::chrono::seconds relayWriteStall{5};

// A server forgets a peer from which nothing at all arrived for this long: a live client sends a
// ping or a call-me-maybe at least every five seconds, so only a gone one qualifies (it joins again
// when it comes back, as after a restart).
inline constexpr std::chrono::minutes serverPeerSilence{3};
// Peers a server keeps; a join beyond it makes room by forgetting the longest-silent peer.
inline constexpr std::size_t serverMaxPeers = 1024;

// Log lines a server writes about one client key (joins, wrong proofs) per window, and about all
// keys together; lines past either are counted and summed up in the next line that is written.
inline constexpr std::size_t logLinesPerKey = 3;
inline constexpr std::size_t logLinesInAll = 30;
inline constexpr std::chrono::minutes logLineWindow{1};
inline constexpr std::size_t logLineKeys = 1024;

}  // namespace corvane
