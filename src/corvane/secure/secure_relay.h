// The `secure-relay` command: the relay server behind TLS 1.3, admitting only nodes that log in and
// whose session the local account service confirms.
#pragma once

#include <asio.hpp>

#include <string>

#include "base/error.h"

namespace corvane {

// Runs on `io` until the relay fails, and returns that error: "auth API must be loopback" unless `api`
// passes checkAccountServiceUrl (checked before anything else), the certificate pair's load error, the
// listen error, or the relay loop's. The listener, the discovery responder and every connection stay
// as they are for the caller's fatal line.
[[nodiscard]] base::status runSecureRelay(asio::io_context& io, const std::string& listen, const std::string& cert,
                                          const std::string& keyFile, const std::string& api);

}  // namespace corvane
