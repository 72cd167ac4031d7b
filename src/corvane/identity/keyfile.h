// The key file in which a server keeps its private key and preshared key across restarts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "corvane/identity/key.h"

namespace corvane {

struct loadedKeys {
    key priv;
    key psk;
    bool created = false;
};

// The key file's record, decoded from JSON whose key names match without regard to case.
struct keyFile {
    std::string privateKey;  // JSON "private"
    std::string psk;         // JSON "psk"
};

// The 161-byte file text: two-space indented JSON and a final line feed.
[[nodiscard]] std::string encodeKeyFile(const keyFile& record);
// Fails on invalid JSON, a top-level value other than an object or null, a non-string value for either
// key, or text after the value.
[[nodiscard]] base::result<keyFile> decodeKeyFile(std::string_view text);

// Reads the keys from the file, or draws new ones and writes the file (directory mode 700, file 600)
// when it does not exist. `created` sits beside the result because it is also true when that write
// failed; callers look at the error first.
struct loadOrCreateResult {
    base::result<loadedKeys> keys;
    bool created = false;
};
[[nodiscard]] loadOrCreateResult loadOrCreateKey(const std::string& path);

}  // namespace corvane
