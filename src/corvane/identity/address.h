// The connection address: the one string a server's user hands to a client's user.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "corvane/identity/key.h"

namespace corvane {

struct cvAddr {
    key pub;            // the server's public key
    key psk;            // the preshared key
    std::string relay;  // the relay's host:port as clients reach it (not validated here)

    // "cv" and URL-safe Base64 without padding of pub, psk and the relay text.
    [[nodiscard]] std::string string() const;
    friend bool operator==(const cvAddr&, const cvAddr&) = default;
};

// The only error is "not a corvane address".
[[nodiscard]] base::result<cvAddr> parseAddr(std::string_view text);

}  // namespace corvane
