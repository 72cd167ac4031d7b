// The discovery wire format, one place for the relay's responder and the node: a request is
// "cvstun?" and 8 random bytes; the reply is "cvstun!", the same 8 bytes, then the request's source
// as the relay saw it, as endpoint text running to the end of the datagram.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

inline constexpr std::string_view stunRequestMagic = "cvstun?";
inline constexpr std::string_view stunReplyMagic = "cvstun!";
inline constexpr std::size_t stunMagicSize = stunRequestMagic.size();
static_assert(stunReplyMagic.size() == stunMagicSize);
inline constexpr std::size_t stunNonceSize = 8;
inline constexpr std::size_t stunRequestSize = stunMagicSize + stunNonceSize;
inline constexpr std::size_t stunReplyTextOffset = stunMagicSize + stunNonceSize;

}  // namespace corvane
