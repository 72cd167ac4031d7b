// The secure relay's admission: TLS handshake, login record, proof of the private key, the account
// service's word; then a re-check of the session at every interval for as long as the node stays.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "corvane/relay/relay.h"
#include "corvane/relay/relay_limits.h"
#include "corvane/secure/account.h"
#include "corvane/secure/login.h"

namespace corvane {

inline constexpr std::chrono::seconds recheckInterval{30};

// Asks the account service about one login: relaySession in the program, a stand-in in tests.
using sessionCheckFn =
    std::function<asio::awaitable<accountAnswer>(std::string api, std::string token, std::string pub)>;

// The authorize function of the secure relay, re-checking every 30 seconds.
[[nodiscard]] authorizeFn secureAuthorize(std::string api);

// The same with another re-check interval and bounds. For one connection, under one 15-second
// deadline from arrival to acknowledgement: the TLS handshake, the login packet ("invalid packet"),
// the record ("unauthorized" when it cannot be decoded or its token exceeds 256 bytes), the key text
// ("want 64 hex characters"), the challenge, the proof ("unauthorized" when wrong, and the account
// service is not asked), the login rate of the connection's source address ("unauthorized" when it is
// spent, and the service is not asked), a place among the account requests in flight, the account
// service ("unauthorized" on any answer but yes), then the acknowledgement byte. Stream errors are
// returned as they are. On success the connection has no deadline and a re-check task runs until the
// connection closes: an answer other than yes closes the connection at once, while a service that
// cannot be reached is asked again sooner and the connection is closed only once it has stayed
// silent for the limit.
[[nodiscard]] authorizeFn secureAuthorizeInterval(std::string api, base::duration interval,
                                                  sessionCheckFn check = relaySession, accountLimits limits = {});

}  // namespace corvane
