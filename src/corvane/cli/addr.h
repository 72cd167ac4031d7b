// The `addr` command: a server's connection address from its key file, without any network.
#pragma once

#include <string>

#include "base/error.h"
#include "corvane/identity/address.h"

namespace corvane {

// Loads the key file (creating it when missing) and makes the address of its public key, its
// preshared key and the relay text, unchecked. Fails with the key file's or the key's error.
[[nodiscard]] base::result<cvAddr> runAddr(const std::string& keyPath, const std::string& publicRelay);

}  // namespace corvane
