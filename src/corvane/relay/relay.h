// The relay server: accepts connections, admits at most 64 at a time into their authorisation,
// registers each client by key and forwards its frames to the client they name; the `relay` command.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "corvane/identity/key.h"
#include "corvane/relay/tracked_conn.h"

namespace corvane {

inline constexpr int admissionSlots = 64;

// Learns the key a new connection registers under, or refuses it with an error. It owns the
// connection's deadlines while it runs and leaves none behind on success.
using authorizeFn = std::function<asio::awaitable<base::result<key>>(trackedConn&)>;

// Logs "relay listening on <address>", opens the discovery responder's UDP socket on the same listen
// text and serves clients until an accept fails; returns that error (or the UDP socket's).
asio::awaitable<base::status> relayLoop(asio::ip::tcp::acceptor& ln, std::string listen, authorizeFn authorize);

// Runs the `relay` command: TCP listener and discovery responder on `listen` (host:port, an empty host
// meaning every address). Returns only on failure, with the error that ended it.
[[nodiscard]] base::status runRelay(const std::string& listen);

}  // namespace corvane
