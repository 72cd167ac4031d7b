// Turns the relay's listen text (host:port, an empty host meaning every address) into a bound TCP
// listener and a bound UDP socket.
#pragma once

#include <asio.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvane {

// "host:port" or "[v6host]:port"; errors read like "missing port in address".
[[nodiscard]] base::result<std::pair<std::string, std::string>> splitHostPort(std::string_view text);

// A listening TCP socket on the listen text; errors read "listen tcp <text>: <cause>".
[[nodiscard]] base::result<asio::ip::tcp::acceptor> listenTcp(asio::io_context& io, const std::string& listen);
// A UDP socket bound to the same text; errors read "listen udp <text>: <cause>". Unlike the
// listener it does not reuse addresses, so a port another program holds is an error.
[[nodiscard]] base::result<asio::ip::udp::socket> listenUdp(asio::io_context& io, const std::string& listen);

}  // namespace corvane
