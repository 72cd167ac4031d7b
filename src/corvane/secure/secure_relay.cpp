// runSecureRelay: loopback check, certificate pair, TLS listener, then the relay loop with the
// secure authorize.
#include "corvane/secure/secure_relay.h"

#include <string_view>

#include "corvane/relay/open_files.h"
#include "corvane/relay/relay.h"
#include "corvane/secure/secure_authorize.h"
#include "corvane/secure/tls_server.h"

namespace corvane {

namespace {

// The account request carries the relay key: it must never leave the machine.
constexpr std::string_view loopbackPrefix = "http://127.0.0.1:";

}  // namespace

base::status runSecureRelay(asio::io_context& io, const std::string& listen, const std::string& cert,
                            const std::string& keyFile, const std::string& api) {
    if (!api.starts_with(loopbackPrefix)) return base::fail("auth API must be loopback");
    auto tls = tlsServerSettings::load(cert, keyFile);
    if (!tls) return std::unexpected(std::move(tls.error()));
    raiseOpenFileLimit();
    relayOptions options;
    // The TLS settings live on with the process, as the listener does.
    options.wrap = [settings = *tls](asio::ip::tcp::socket s) {
        return relayStream(relayStream::tlsStream(std::move(s), settings->context()));
    };
    return serveRelay(io, listen, secureAuthorize(api), std::move(options));
}

}  // namespace corvane
