// Source addresses: IPv4 as it is, IPv6 cut to its /64.
#include "corvane/relay/source_address.h"

#include <algorithm>

namespace corvane {

sourceAddress sourceOf(const asio::ip::address& a) {
    sourceAddress s;
    if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
        auto b = a.to_v6().to_bytes();
        s.v6 = true;
        std::copy_n(b.begin(), s.bytes.size(), s.bytes.begin());
        return s;
    }
    auto v4 = a.is_v4() ? a.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    auto b = v4.to_bytes();
    std::copy_n(b.begin(), b.size(), s.bytes.begin());
    return s;
}

}  // namespace corvane
