// Small text helpers for tokens and keys read from files and tools.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The text without leading and trailing ASCII white space.
[[nodiscard]] std::string trimSpace(std::string_view s);

// Overwrites a secret text before its memory is released, then empties it.
void wipeText(std::string& s);

}  // namespace corvane
