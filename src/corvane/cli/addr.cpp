// The `addr` command's steps.
#include "corvane/cli/addr.h"

#include "corvane/identity/keyfile.h"

namespace corvane {

base::result<cvAddr> runAddr(const std::string& keyPath, const std::string& publicRelay) {
    auto loaded = loadOrCreateKey(keyPath);
    if (!loaded.keys) return std::unexpected(std::move(loaded.keys.error()));
    // Derived from the private key, which itself stays out of the address.
    auto pub = publicKey(loaded.keys->priv);
    if (!pub) return std::unexpected(std::move(pub.error()));
    // The preshared key is copied in as it is, so the returned address holds a secret.
    return cvAddr{*pub, loaded.keys->psk, publicRelay};
}

}  // namespace corvane
