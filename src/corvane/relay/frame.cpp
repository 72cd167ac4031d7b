// Relay frame header layout and whole-frame encoding.
#include "corvane/relay/frame.h"

#include <algorithm>

#include "base/bytes.h"

namespace corvane {

// Converts between frame headers and their 35 wire bytes: encodeFrame has emit lay out the header
// and appends the payload, while parse reads the fields back from the same offsets and accepts any
// type value.
frameHeader frameHeader::parse(std::span<const std::uint8_t, frameHeaderSize> bytes) {
    frameHeader h;
    h.type = bytes[frameTypeOffset];
    std::copy_n(bytes.begin() + frameKeyOffset, h.peer.bytes.size(), h.peer.bytes.begin());
    h.length = base::loadBe16(bytes.data() + frameLengthOffset);
    return h;
}

void frameHeader::emit(std::span<std::uint8_t, frameHeaderSize> out) const {
    out[frameTypeOffset] = type;
    std::copy(peer.bytes.begin(), peer.bytes.end(), out.begin() + frameKeyOffset);
    // High byte first: a length of 300 goes out as 1, 44.
    base::storeBe16(out.data() + frameLengthOffset, length);
}

base::result<std::vector<std::uint8_t>> encodeFrame(std::uint8_t type, const key& peer,
                                                    std::span<const std::uint8_t> payload) {
    // Must precede the 16-bit cast below, which would turn 65,536 into length 0 and make the
    // reader take payload bytes for the next header.
    if (payload.size() > maxFramePayload) return base::fail("frame too large");
    std::vector<std::uint8_t> buf(frameHeaderSize + payload.size());
    frameHeader{type, peer, static_cast<std::uint16_t>(payload.size())}.emit(
        std::span(buf).first<frameHeaderSize>());
    // An empty payload copies nothing, leaving a valid frame of just the header.
    std::copy(payload.begin(), payload.end(), buf.begin() + frameHeaderSize);
    return buf;
}

base::error unexpectedEnd() { return base::error("unexpected EOF"); }

}  // namespace corvane
