// The connection address: its text form and its parser.
#include "corvane/identity/address.h"

#include <algorithm>
#include <vector>

#include "base/base64url.h"

namespace corvane {

std::string cvAddr::string() const {
    std::vector<std::uint8_t> raw(pub.bytes.begin(), pub.bytes.end());
    raw.insert(raw.end(), psk.bytes.begin(), psk.bytes.end());
    raw.insert(raw.end(), relay.begin(), relay.end());
    return "cv" + base::base64UrlEncode(raw);
}

base::result<cvAddr> parseAddr(std::string_view text) {
    if (!text.starts_with("cv")) return base::fail("not a corvane address");
    auto raw = base::base64UrlDecode(text.substr(2));
    // The relay text must hold at least one byte after the two keys.
    if (!raw || raw->size() < 65) return base::fail("not a corvane address");
    cvAddr a;
    std::copy_n(raw->begin(), 32, a.pub.bytes.begin());
    std::copy_n(raw->begin() + 32, 32, a.psk.bytes.begin());
    a.relay.assign(raw->begin() + 64, raw->end());
    return a;
}

}  // namespace corvane
