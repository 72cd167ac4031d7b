// The node side of the secure relay: TLS 1.3 to the relay, then the login that proves the node holds
// its private key and presents its session token.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/asio_config.h"
// clang-format off
#include <asio/ssl.hpp>
// clang-format on

#include "base/clock.h"
#include "base/error.h"
#include "corvane/identity/key.h"
#include "corvane/relay/relay_stream.h"

namespace corvane {

inline constexpr std::chrono::seconds secureDialLimit{10};

// Connects to the relay at `address` (host:port) and logs in with `priv`. The session token comes from
// sessionToken(), the trusted roots from the system plus CORVANE_CA_FILE. TCP connect and handshake
// share one 10-second limit, the login one 15-second deadline. On success the stream is logged in,
// with nothing pending and no deadline, ready for relay frames; it holds its TLS settings.
//
// Failures: the token's "sign in to the Corvane app first"; the CA file's read error or "invalid CA";
// the connect or handshake error ("dial tcp <address>: i/o timeout" after 10 seconds); "packet too
// large" for a login record over 4096 bytes; "relay authentication rejected" when the challenge or the
// acknowledgement does not arrive or the acknowledgement is not 1; a key agreement or write error
// unchanged. No connection stays open after a failure.
[[nodiscard]] asio::awaitable<base::result<relayStream>> secureDial(std::string address, key priv,
                                                                    base::clock& clock = base::systemClock());

// secureDial's steps from the TCP connect on, with TLS settings and a token already in hand (settings
// made by clientTlsContext, which the returned stream keeps alive). Given `localAddress`, the
// connection leaves from it (any port) and only the relay's addresses of its family are tried.
[[nodiscard]] asio::awaitable<base::result<relayStream>> secureConnect(
    std::shared_ptr<asio::ssl::context> settings, std::string address, key priv, std::string token,
    base::clock& clock = base::systemClock(), std::optional<asio::ip::address> localAddress = std::nullopt);

}  // namespace corvane
