// Any text handed to the connection-address parser: it parses or refuses, and what parses round-trips.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/identity/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = corvane::parseAddr(text);
    if (parsed) {
        auto again = corvane::parseAddr(parsed->string());
        if (!again || *again != *parsed) std::abort();
    }
    return 0;
}
