// Discovery replies from arbitrary bytes, as if they came from the relay's UDP endpoint.
#include <cstdint>
#include <span>

#include "node_under_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& w = nodefuzz::theWorld();
    w.n->handleStun(std::span(data, size), w.n->relayUDP());
    return 0;
}
