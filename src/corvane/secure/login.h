// The login record a node sends to a secure relay, which the relay also forwards to its account
// service: the node's public key text and its session token, as compact JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace corvane {

// From the end of the TLS handshake (on the relay: from the connection's arrival) to the
// acknowledgement byte.
inline constexpr std::chrono::seconds loginLimit{15};

// The longest token the relay passes on to its account service.
inline constexpr std::size_t maxTokenSize = 256;

struct relayLogin {
    std::string publicKey;  // JSON "public" (a C++ keyword): the key text exactly as the node sent it
    std::string token;      // JSON "token"
};

// {"public":...,"token":...} without whitespace. Bytes that are not UTF-8 become U+FFFD, so any token
// text can be sent.
[[nodiscard]] std::string encodeLogin(const relayLogin& login);

// Reads a record sent by a node: keys are matched to "public" and "token" without regard to ASCII
// letter case (the last match wins), other keys are ignored, a missing key or null leaves its field
// empty. Fails with "unauthorized" when the text is not such a JSON object, a field is not a string,
// or the token is longer than 256 bytes.
[[nodiscard]] base::result<relayLogin> decodeLogin(std::span<const std::uint8_t> text);

}  // namespace corvane
