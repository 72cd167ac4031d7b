// Endpoints as the program sees them: the unmapped form, the text form, host:port splitting, parsing
// an endpoint text with a literal address, and the listen helpers that turn a listen text into a
// bound TCP listener or UDP socket.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvane {

// An IPv4-mapped IPv6 address as plain IPv4; any other address unchanged. Every endpoint taken from a
// socket, a resolver or a text passes through it before it is compared, stored or used as a key.
[[nodiscard]] asio::ip::address unmap(const asio::ip::address& a);
template <class Endpoint>
[[nodiscard]] Endpoint unmap(const Endpoint& ep) {
    return Endpoint(unmap(ep.address()), ep.port());
}

// "1.2.3.4:600", or "[2001:db8::1]:600" (with "%zone" inside the brackets for a scoped address);
// an IPv4-mapped address prints as IPv4.
[[nodiscard]] std::string endpointText(const asio::ip::address& a, std::uint16_t port);
template <class Endpoint>
[[nodiscard]] std::string endpointText(const Endpoint& ep) {
    return endpointText(ep.address(), ep.port());
}

// "host:port" or "[v6host]:port"; errors read like "address x: missing port in address".
[[nodiscard]] base::result<std::pair<std::string, std::string>> splitHostPort(std::string_view text);

// A port text: 0 to 65535 in decimal digits. Nothing else (signs, blanks, other bases) is a number.
[[nodiscard]] bool parsePortNumber(std::string_view text, std::uint16_t& port);

// An endpoint text with a literal address: dotted IPv4 and port, or bracketed IPv6 (with an optional
// zone) and port; no names. The result is in unmapped form. Fails with "invalid endpoint".
[[nodiscard]] base::result<asio::ip::udp::endpoint> parseEndpoint(std::string_view text);

// A listening TCP socket on the listen text (host:port; an empty host means every address; the port
// is 0 to 65535 in decimal or a service name). Errors read "listen tcp <text>: <cause>".
[[nodiscard]] base::result<asio::ip::tcp::acceptor> listenTcp(asio::io_context& io, const std::string& listen);
// A UDP socket bound to the same text; errors read "listen udp <text>: <cause>". Unlike the
// listener it does not reuse addresses, so a port another program holds is an error.
[[nodiscard]] base::result<asio::ip::udp::socket> listenUdp(asio::io_context& io, const std::string& listen);

}  // namespace corvane
