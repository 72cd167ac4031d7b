// runSecureRelay: loopback check, certificate pair, TLS listener, then the relay loop with the
// secure authorize.
#include "corvane/secure/secure_relay.h"

#include "base/open_files.h"
#include "corvane/relay/relay.h"
#include "corvane/secure/auth_url.h"
#include "corvane/secure/secure_authorize.h"
#include "corvane/secure/tls_server.h"

namespace corvane {

base::status runSecureRelay(asio::io_context& io, const std::string& listen, const std::string& cert,
                            const std::string& keyFile, const std::string& api) {
    // The account request carries the relay key: it must never leave the machine.
    if (auto ok = checkAccountServiceUrl(api); !ok) return ok;
    auto tls = tlsServerSettings::load(cert, keyFile);
    if (!tls) return std::unexpected(std::move(tls.error()));
    base::raiseOpenFileLimit();
    relayOptions options;
    // The TLS settings live on with the process, as the listener does.
    options.wrap = [settings = *tls](asio::ip::tcp::socket s) {
        return relayStream(relayStream::tlsStream(std::move(s), settings->context()));
    };
    return serveRelay(io, listen, secureAuthorize(api), std::move(options));
}

}  // namespace corvane
