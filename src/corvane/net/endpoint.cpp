// Endpoint forms and texts, and the listen helpers.
#include "corvane/net/endpoint.h"

#include <algorithm>
#include <cctype>

namespace corvane {

asio::ip::address unmap(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::string endpointText(const asio::ip::address& a, std::uint16_t port) {
    auto plain = unmap(a);
    // Asio prints a scoped IPv6 address with its "%zone" suffix already.
    if (plain.is_v4()) return plain.to_string() + ":" + std::to_string(port);
    return "[" + plain.to_string() + "]:" + std::to_string(port);
}

// Only splits and does not judge the parts: ":80" gives an empty host and "a:" an empty port,
// which callers must handle.
base::result<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
    // The last colon is the one before the port, as in "[::1]:80". In a bare "::1" it leaves ":"
    // as the host, which is refused below for its colon. In "[::1]" without a port it falls inside
    // the brackets, so the error is the missing ']'.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::fail("address " + std::string(text) + ": missing port in address");
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.starts_with('[')) {
        // A host of just "[" fails here, so what passes has at least two characters and the
        // subtraction below cannot wrap.
        if (!host.ends_with(']')) return base::fail("address " + std::string(text) + ": missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return base::fail("address " + std::string(text) + ": too many colons in address");
    } else if (host.find_first_of("[]") != std::string_view::npos) {
        return base::fail("address " + std::string(text) + ": unexpected '[' or ']' in address");
    }
    return std::pair{std::string(host), std::string(port)};
}

bool parsePortNumber(std::string_view text, std::uint16_t& port) {
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the value never exceeds 655359 and cannot overflow however
        // long the text is. Leading zeros are fine: "0080" is 80. On failure the caller's port is
        // left untouched.
        if (value > 65535) return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

base::result<asio::ip::udp::endpoint> parseEndpoint(std::string_view text) {
    auto invalid = [] { return base::fail("invalid endpoint"); };
    auto parts = splitHostPort(text);
    if (!parts) return invalid();
    std::uint16_t port = 0;
    if (!parsePortNumber(parts->second, port)) return invalid();
    bool bracketed = text.starts_with('[');
    asio::error_code ec;
    asio::ip::address address;
    if (bracketed) {
        address = asio::ip::make_address_v6(parts->first, ec);
    } else {
        address = asio::ip::make_address_v4(parts->first, ec);
    }
    if (ec) return invalid();
    return asio::ip::udp::endpoint(unmap(address), port);
}

namespace {

// Service names begin with a letter; a text that begins otherwise and is no decimal port would be
// read by the system's resolver as a number in its own way (" 80", "+80", "70000" wrapped to 4464).
bool serviceName(std::string_view text) {
    // The cast matters because isalpha is undefined for negative char values.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::ranges::all_of(text, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

// Shared by the TCP and UDP helpers; the protocol picks the resolver and endpoint types. The
// lookup is synchronous, so it blocks the calling thread until the resolver answers.
template <class Protocol>
base::result<typename Protocol::endpoint> resolveListen(asio::io_context& io, const std::string& listen) {
    auto parts = splitHostPort(listen);
    if (!parts) return std::unexpected(parts.error());
    auto& [host, port] = *parts;
    std::uint16_t number = 0;
    bool numeric = parsePortNumber(port, number);
    if (!numeric && !serviceName(port)) return base::fail("address " + listen + ": invalid port");
    // A text like ":8080" needs no lookup at all. An empty host goes on to the resolver only to
    // have its service name turned into a port.
    if (host.empty() && numeric) return typename Protocol::endpoint(asio::ip::address_v6::any(), number);

    typename Protocol::resolver resolver(io);
    asio::error_code ec;
    // A numeric port is printed afresh from its parsed value, so the resolver sees "80" for
    // "0080".
    auto results = resolver.resolve(host.empty() ? "::" : host, numeric ? std::to_string(number) : port,
                                    Protocol::resolver::passive, ec);
    if (ec) return base::fail(ec);
    if (results.empty()) return base::fail("no suitable address found");
    // Prefer IPv4 when a name has both, as a name like "localhost" most often means 127.0.0.1.
    auto chosen = results.begin()->endpoint();
    // The first IPv4 result wins; without one, the resolver's first result stays chosen.
    for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
            chosen = r.endpoint();
            break;
        }
    }
    if (host.empty()) chosen.address(asio::ip::address_v6::any());
    return chosen;
}

// Opens the socket for the endpoint; the wildcard IPv6 address takes IPv4 too, and falls back to
// the IPv4 wildcard on a host without IPv6.
template <class Socket, class Endpoint>
asio::error_code openFor(Socket& s, Endpoint& ep) {
    asio::error_code ec;
    s.open(ep.protocol(), ec);
    if (ec && ep.address() == asio::ip::address(asio::ip::address_v6::any())) {
        // The endpoint is the caller's own, so the bind that follows uses the same address family
        // as the socket opened here.
        ep.address(asio::ip::address_v4::any());
        s.open(ep.protocol(), ec);
        return ec;
    }
    if (!ec && ep.address().is_v6()) {
        asio::error_code ignored;
        // Set between open and bind, as the option must be in place before the address is bound.
        // If the system refuses it, the socket is still used with the system's default.
        s.set_option(asio::ip::v6_only(false), ignored);
    }
    return ec;
}

}  // namespace

base::result<asio::ip::tcp::acceptor> listenTcp(asio::io_context& io, const std::string& listen) {
    auto wrapError = [&](base::error e) { return base::fail(base::wrap("listen tcp " + listen, std::move(e))); };
    auto ep = resolveListen<asio::ip::tcp>(io, listen);
    if (!ep) return wrapError(ep.error());
    asio::ip::tcp::acceptor ln(io);
    asio::error_code ec;
    if ((ec = openFor(ln, *ep))) return wrapError(base::error(ec));
    // Has to come before bind to take effect. It lets a restarted server bind again while old
    // connections on the port are still winding down.
    ln.set_option(asio::socket_base::reuse_address(true), ec);
    // The condition reads the error code after bind has written it. With port 0 the system picks
    // the port, so the listener's local endpoint holds the real one and *ep does not.
    if (ln.bind(*ep, ec); ec) return wrapError(base::error(ec));
    if (ln.listen(asio::socket_base::max_listen_connections, ec); ec) return wrapError(base::error(ec));
    return ln;
}

base::result<asio::ip::udp::socket> listenUdp(asio::io_context& io, const std::string& listen) {
    auto wrapError = [&](base::error e) { return base::fail(base::wrap("listen udp " + listen, std::move(e))); };
    auto ep = resolveListen<asio::ip::udp>(io, listen);
    if (!ep) return wrapError(ep.error());
    asio::ip::udp::socket s(io);
    asio::error_code ec;
    if ((ec = openFor(s, *ep))) return wrapError(base::error(ec));
    // On an early return the socket's destructor closes it, so a failed bind leaks no descriptor.
    if (s.bind(*ep, ec); ec) return wrapError(base::error(ec));
    return s;
}

}  // namespace corvane
