/*
 * Converts 32-byte keys to and from hexadecimal text, and derives public keys and tunnel addresses
 * from them.
 */
#include "corvane/key.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/hex.h"

namespace corvane {

std::string key::string() const { return base::hexEncode(bytes); }

std::string key::shortString() const { return base::hexEncode(std::span(bytes).first(4)); }

base::result<key> parseKey(std::string_view text) {
    auto decoded = base::hexDecode(text);
    // Bad digits and a wrong length share one error, and the copy below then has exactly 32 bytes
    // to fill the key.
    if (!decoded || decoded->size() != 32) return base::fail("want 64 hex characters");
    key k;
    std::copy(decoded->begin(), decoded->end(), k.bytes.begin());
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
    // 3 prefix bytes and 13 hash bytes fill the 16-byte address exactly.
    std::copy_n(h.begin(), 13, a.begin() + 3);
    return a;
}

}  // namespace corvane
