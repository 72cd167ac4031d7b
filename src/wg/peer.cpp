// Peer construction and its timer summary.
#include "wg/peer.h"

#include "base/hex.h"

namespace wg {

peer::peer(const base::bytes32& publicKey) {
    secrets.publicKey = publicKey;
    name = "peer(" + base::hexEncode(std::span(publicKey).first(4)) + ")";
    cookies.setKey(publicKey);
}

std::optional<timePoint> peer::nextTimer() const {
    std::optional<timePoint> best;
    for (const auto* t : {&retransmitHandshakeAt, &sendKeepaliveAt, &newHandshakeAt, &zeroKeyMaterialAt,
                          &persistentKeepaliveAt})
        if (*t && (!best || **t < *best)) best = *t;
    return best;
}

}  // namespace wg
