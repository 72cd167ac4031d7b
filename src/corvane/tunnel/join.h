// The join handshake: a client proves that it knows the preshared key from the connection address,
// and the server adds it as a peer only then. The proof, the server's handler of join requests and
// the client's loop that sends them until the server answers.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/awaitable.hpp>
// clang-format on
#include <functional>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "corvane/identity/address.h"
#include "corvane/identity/key.h"
#include "corvane/node/node.h"

namespace corvane {

// HMAC-SHA-256 keyed with the preshared key over the client's public key. The same two keys always
// give the same proof.
[[nodiscard]] base::bytes32 meowProof(const key& psk, const key& client);

using logFn = std::function<void(std::string_view line)>;

// The server's handler of join requests, for node::onMeow. A request whose proof does not match is
// logged ("ignoring meow from %s: wrong proof") and answered with nothing; otherwise the client
// becomes a peer, gets an acknowledgement, "peer %s joined" is logged and a call-me-maybe to the
// client starts on a task of its own. A failed addPeer is logged ("add peer %s: %v") and not
// answered. The node must outlive the handler and every call-me-maybe it started. The handler makes
// the node forget clients silent for minutes (and the longest-silent one when peers reach their
// cap), and writes at most a few of these lines per client key and per minute, with a count of
// those it left out.
[[nodiscard]] node::meowHandler joinHandler(node& n, const key& psk, logFn log);

// How a client reacts to a failed send of its join request, and how it reports the deadline.
enum class joinForm {
    dial,     // a failed send is ignored; "no answer from server (wrong address, or server offline)"
    connect,  // a failed send ends the loop with its error; "peer did not answer"
};

inline constexpr std::chrono::seconds joinTick{1};
inline constexpr std::chrono::seconds joinDeadline{10};

// The client's join loop on a started node that already has the server as its peer: a request at
// once, one on every tick of a 1-second ticker and one at once after every acknowledgement from a
// key other than the server's, until the server's acknowledgement arrives (success) or 10 seconds
// have passed since the loop started (the form's error).
[[nodiscard]] asio::awaitable<base::status> joinServer(node& n, const cvAddr& server, joinForm form,
                                                       base::clock& clock);

}  // namespace corvane
