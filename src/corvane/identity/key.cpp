// Keys: their text forms, the public key of a private key and the tunnel address of a public key.
#include "corvane/identity/key.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/x25519.h"
#include "base/hex.h"
#include "base/key_text.h"

namespace corvane {

std::string key::string() const { return base::hexEncode(bytes); }

std::string key::shortString() const { return base::hexEncode(std::span(bytes).first(4)); }

base::result<key> parseKey(std::string_view text) {
    auto bytes = base::parseKey(text);
    if (!bytes) return std::unexpected(bytes.error());
    key k{*bytes};
    base::wipe(*bytes);
    return k;
}

base::result<key> publicKey(const key& priv) {
    auto pub = base::x25519Public(priv.bytes);
    if (!pub) return std::unexpected(pub.error());
    return key{*pub};
}

ipv6Address peerIP(const key& pub) {
    auto h = base::sha256(pub.bytes);
    ipv6Address a{0xfd, 0x63, 0x76};
    std::copy_n(h.begin(), 13, a.begin() + 3);
    return a;
}

}  // namespace corvane
