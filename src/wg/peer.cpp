// Peer construction, its timer summary and the wiping of its secrets.
#include "wg/peer.h"

#include <openssl/crypto.h>

#include "base/hex.h"

namespace wg {

// Sets up a peer around its public key, which also keys the cookie generator, and on destruction
// wipes the secrets and handshake state it holds.
peer::peer(const base::bytes32& publicKey) {
    secrets.publicKey = publicKey;
    name = "peer(" + base::hexEncode(std::span(publicKey).first(4)) + ")";
    cookies.setKey(publicKey);
}

peer::~peer() { wipeSecrets(); }

// The public key and the three keypair slots are left as they are.
void peer::wipeSecrets() {
    OPENSSL_cleanse(secrets.presharedKey.data(), secrets.presharedKey.size());
    OPENSSL_cleanse(secrets.staticShared.data(), secrets.staticShared.size());
    secrets.staticSharedValid = false;
    hs.clear();
    cookies.clear();
}

std::optional<timePoint> peer::nextTimer() const {
    std::optional<timePoint> best;
    // Timers that are not armed are skipped, so the result is none only when no deadline is set.
    for (const auto* t : {&retransmitHandshakeAt, &sendKeepaliveAt, &newHandshakeAt, &zeroKeyMaterialAt,
                          &persistentKeepaliveAt})
        if (*t && (!best || **t < *best)) best = *t;
    return best;
}

}  // namespace wg
