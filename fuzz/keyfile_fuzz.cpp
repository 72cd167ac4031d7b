// Any bytes as a key file's contents: decoded or refused, never a crash.
#include <cstdint>
#include <string_view>

#include "corvane/identity/keyfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto record = corvane::decodeKeyFile(std::string_view(reinterpret_cast<const char*>(data), size));
    if (record) {
        (void)corvane::parseKey(record->privateKey);
        (void)corvane::parseKey(record->psk);
    }
    return 0;
}
