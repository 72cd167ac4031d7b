// Encoding and decoding of the login record.
#include "corvane/secure/login.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

namespace corvane {

namespace {

// Writes the login record as JSON and reads it back more loosely. decodeLogin parses without
// exceptions, so bad text comes back as an ordinary error, and it picks fields through
// sameLetters, which folds only A to Z and compares other bytes as they are.
unsigned char asciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool sameLetters(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace

std::string encodeLogin(const relayLogin& login) {
    nlohmann::ordered_json j;
    j["public"] = login.publicKey;
    j["token"] = login.token;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::result<relayLogin> decodeLogin(std::span<const std::uint8_t> text) {
    auto j = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return base::fail("unauthorized");
    relayLogin login;
    // A bare null document counts as a login with both fields empty.
    if (j.is_null()) return login;
    if (!j.is_object()) return base::fail("unauthorized");
    for (const auto& [name, value] : j.items()) {
        std::string* field = sameLetters(name, "public") ? &login.publicKey
                             : sameLetters(name, "token") ? &login.token
                                                          : nullptr;
        // Null skips the assignment rather than clearing the field: after "token":"a", a later
        // "Token":null leaves a in place.
        if (!field || value.is_null()) continue;
        if (!value.is_string()) return base::fail("unauthorized");
        *field = value.get<std::string>();
    }
    if (login.token.size() > maxTokenSize) return base::fail("unauthorized");
    return login;
}

}  // namespace corvane
