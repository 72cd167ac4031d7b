// Any bytes as a key file's contents: decoded or refused, never a crash, and a refusal never repeats
// what the file holds (its text is printable ASCII of our own).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/identity/keyfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = corvane::decodeKeyFile(text);
    if (!record) {
        for (char c : record.error().message())
            if (c < 0x20 || c > 0x7e) std::abort();
        return 0;
    }
    (void)corvane::parseKey(record->privateKey);
    (void)corvane::parseKey(record->psk);
    return 0;
}
