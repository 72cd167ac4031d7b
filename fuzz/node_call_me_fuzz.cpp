// Call-me-maybe payloads from arbitrary bytes: parsing never fails hard, and what parses survives
// being written as a payload and parsed again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvane/node/call_me.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto candidates = corvane::parseCallMe(std::span(data, size));
    if (candidates.size() > size / 8 + 1) std::abort();  // every candidate takes at least 9 bytes
    // A zone's text is the platform's business (names and numbers); the rest must survive as is.
    for (const auto& c : candidates)
        if (c.address().is_v6() && c.address().to_v6().scope_id() != 0) return 0;
    auto text = corvane::callMePayload(candidates);
    auto again = corvane::parseCallMe(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (again != candidates) std::abort();
    return 0;
}
