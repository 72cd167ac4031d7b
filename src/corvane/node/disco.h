// Disco probes: the 66-byte authenticated ping and pong that nodes send over UDP to find and keep
// a direct path. Layout, all fields back to back:
//   magic   6 bytes  "cvping" or "cvpong"
//   sender 32 bytes  the sending node's public key
//   txid   12 bytes  chosen by the pinger, repeated by the pong
//   mac    16 bytes  HMAC-SHA-256 under the pair's preshared key over the 50 bytes before it, cut
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "corvane/identity/key.h"

namespace corvane {

inline constexpr std::size_t discoMagicOffset = 0;
inline constexpr std::size_t discoSenderOffset = 6;
inline constexpr std::size_t discoTxidOffset = discoSenderOffset + 32;
inline constexpr std::size_t discoMacOffset = discoTxidOffset + 12;
inline constexpr std::size_t discoSize = discoMacOffset + 16;

inline constexpr std::string_view pingMagic = "cvping";
inline constexpr std::string_view pongMagic = "cvpong";

using txid = std::array<std::uint8_t, 12>;
using discoMac = std::array<std::uint8_t, 16>;

enum class discoKind { ping, pong };

struct discoMessage {
    discoKind kind = discoKind::ping;
    key sender;
    txid id{};
    discoMac mac{};

    // Only an exact 66-byte message with either magic parses; the MAC is not checked here.
    [[nodiscard]] static std::optional<discoMessage> parse(std::span<const std::uint8_t> datagram);
    [[nodiscard]] std::array<std::uint8_t, discoSize> emit() const;
    [[nodiscard]] std::string_view magic() const { return kind == discoKind::ping ? pingMagic : pongMagic; }
};

// The first 16 bytes of HMAC-SHA-256(psk, magic || sender || txid).
[[nodiscard]] discoMac discoMAC(const key& psk, std::string_view magic, const key& sender, const txid& id);

// A message from `sender` with its MAC under `psk`.
[[nodiscard]] discoMessage makeDisco(discoKind kind, const key& psk, const key& sender, const txid& id);

}  // namespace corvane
