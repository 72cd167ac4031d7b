// How many descriptors a server asks for: each relay client needs one.
#pragma once

#include <cstdint>
#include <optional>

namespace base {

inline constexpr std::uint64_t unlimitedFiles = UINT64_MAX;

// The soft limit to set, given the current soft and hard limits (unlimitedFiles for "no limit") and the
// largest value the system accepts, if it has one below the hard limit (macOS refuses an unlimited
// soft limit and anything above its per-process maximum). Nothing when the soft limit cannot grow.
[[nodiscard]] std::optional<std::uint64_t> openFileTarget(std::uint64_t soft, std::uint64_t hard,
                                                          std::optional<std::uint64_t> systemMax);

// Raises the process's soft limit on open files as far as the system allows; failures are ignored,
// as the server runs with the limit it has.
void raiseOpenFileLimit();

// Descriptors a server leaves free for everything but its clients: log and key files, certificate
// reloads, resolver and account-service sockets, and tools that need a descriptor of their own.
inline constexpr std::uint64_t reservedFiles = 16;

// How many client connections fit under the process's open-file limit with `reservedFiles` left
// free, given the descriptors open now; at least 1; nothing when the limit is unlimited.
[[nodiscard]] std::optional<std::uint64_t> connectionCapacity(std::uint64_t softLimit, std::uint64_t openNow);
// The same for this process now (its soft limit, and the lowest free descriptor as the count open).
[[nodiscard]] std::optional<std::uint64_t> connectionCapacity();

}  // namespace base
