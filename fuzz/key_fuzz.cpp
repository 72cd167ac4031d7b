// Any text handed to the key parser: 32 bytes come back as the same lowercase text, or it is refused.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvane/identity/key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = corvane::parseKey(text);
    if (parsed) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (parsed->string() != text) std::abort();
    }
    return 0;
}
