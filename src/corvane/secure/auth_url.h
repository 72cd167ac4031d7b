// The check of the account service's URL before the secure relay starts: every account request
// carries a node's token and the relay key, so it must reach this machine and nothing else.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane {

// "auth API must be loopback" unless `api` begins with http://127.0.0.1: byte for byte and the URL
// every request is sent to (`api` + "/relay"), as libcurl parses it, has the scheme http, the host
// 127.0.0.1 written plainly, no user, password or login options, a port, and neither query nor
// fragment. Bytes curl could read another way (a NUL, control bytes, spaces, backslashes, percent
// signs before the path) are refused rather than interpreted.
[[nodiscard]] base::status checkAccountServiceUrl(const std::string& api);

}  // namespace corvane
