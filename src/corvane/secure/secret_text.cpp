// Trimming and wiping of secret texts.
#include "corvane/secure/secret_text.h"

#include <cstdint>

#include "base/crypto.h"

namespace corvane {

// Trims into a new string and wipes in place; trimming leaves its source untouched, so a trimmed
// secret exists twice.
std::string trimSpace(std::string_view s) {
    constexpr std::string_view space = " \t\n\v\f\r";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(space) - first + 1));
}

void wipeText(std::string& s) {
    // Has to precede clear, which sets the size to 0.
    base::wipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
    s.clear();
}

}  // namespace corvane
