// secureDial: token, TLS settings, connect and handshake under one limit, then the login.
#include "corvane/secure/secure_dial.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "base/crypto.h"
#include "base/x25519.h"
#include "corvane/net/endpoint.h"
#include "corvane/secure/before_deadline.h"
#include "corvane/secure/login.h"
#include "corvane/secure/off_loop.h"
#include "corvane/secure/packet.h"
#include "corvane/secure/secret_text.h"
#include "corvane/secure/session_token.h"
#include "corvane/secure/tls_client.h"

namespace corvane {

namespace {

using asio::experimental::as_tuple;
using tlsStream = relayStream::tlsStream;

// The challenge is the relay's 32-byte X25519 public key followed by a 32-byte nonce. logIn splits
// it at byte 32, so this size and that split must change together.
constexpr std::size_t challengeSize = 64;

base::error rejected() { return base::error("relay authentication rejected"); }

// The handshake's error, naming the certificate check's reason when that is what failed.
base::error handshakeError(tlsStream& tls, const asio::error_code& ec) {
    // The handshake's error code says little about a refused certificate; the verify result kept
    // in the SSL object gives the reason. It stays X509_V_OK when something else failed, such as a
    // reset connection, and then the stream error is reported.
    long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) return base::error(std::string("tls: certificate verify failed: ") +
                                                X509_verify_cert_error_string(verify));
    return base::wrap("tls", base::error(ec));
}

// The relay's addresses in turn, from whatever address the system picks.
asio::awaitable<asio::error_code> connectAny(asio::ip::tcp::socket& socket,
                                             const asio::ip::tcp::resolver::results_type& relay) {
    auto [ec, ep] = co_await asio::async_connect(socket, relay, as_tuple(asio::use_awaitable));
    (void)ep;
    co_return ec;
}

// The range connect reopens the socket for every address, which would lose the bind: one at a time.
asio::awaitable<asio::error_code> connectFrom(asio::ip::tcp::socket& socket,
                                              const asio::ip::tcp::resolver::results_type& relay,
                                              asio::ip::address local) {
    // This value survives only if every address is skipped, as with an IPv6 local address and a
    // relay that resolves to IPv4 alone. After an attempt, ec holds the latest failure instead.
    asio::error_code ec = asio::error::address_family_not_supported;
    for (const auto& entry : relay) {
        const auto to = entry.endpoint();
        if (to.address().is_v4() != local.is_v4()) continue;
        // An earlier attempt leaves the socket open, and open() fails on an open socket. The error
        // from closing does not matter, since open() overwrites ec.
        socket.close(ec);
        socket.open(to.protocol(), ec);
        // Port 0 lets the system choose the port. The bind is skipped after a failed open, so that
        // ec keeps the first cause.
        if (!ec) socket.bind({local, 0}, ec);
        if (ec) continue;
        std::tie(ec) = co_await socket.async_connect(to, as_tuple(asio::use_awaitable));
        if (!ec) co_return ec;
    }
    co_return ec;
}

// The strings are taken by value because the coroutine starts only when awaited and keeps them in
// its frame. The stream is a reference and must stay in place until the coroutine ends.
asio::awaitable<base::status> connectAndHandshake(tlsStream& tls, std::string host, std::string port,
                                                  std::string address, std::optional<asio::ip::address> local) {
    asio::ip::tcp::resolver resolver(tls.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, port, as_tuple(asio::use_awaitable));
    if (rec) co_return base::fail(base::wrap("dial tcp " + address, base::error(rec)));
    auto connecting = local ? connectFrom(tls.next_layer(), results, *local) : connectAny(tls.next_layer(), results);
    auto cec = co_await std::move(connecting);
    if (cec) co_return base::fail(base::wrap("dial tcp " + address, base::error(cec)));
    // Login messages are small and each waits for an answer, so they should leave at once. Failing
    // to set the option costs only latency, hence the ignored error.
    asio::error_code ignored;
    tls.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable));
    if (hec) co_return base::fail(handshakeError(tls, hec));
    co_return base::status{};
}

// The login on a fresh TLS stream, under one deadline.
asio::awaitable<base::status> logIn(tlsStream& tls, const key& priv, std::string token, base::clock& clock) {
    // The deadline is a point in time fixed once and shared by all four transfers: if sending the
    // packet takes 5 seconds, the rest have 10 left, not 15 each.
    auto deadline = clock.now() + loginLimit;
    auto pub = base::x25519Public(priv.bytes);
    if (!pub) co_return std::unexpected(std::move(pub.error()));
    auto record = encodeLogin({key{*pub}.string(), token});
    wipeText(token);
    auto packet = encodePacket({reinterpret_cast<const std::uint8_t*>(record.data()), record.size()});
    wipeText(record);
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    // The span is only a view: the bytes must live in this frame until the returned operation has
    // been awaited, as packet, challenge, proof and ack do.
    auto write = [&](std::span<const std::uint8_t> bytes) {
        return beforeDeadline(asio::async_write(tls, asio::buffer(bytes.data(), bytes.size()), as_tuple(asio::use_awaitable)),
                              clock, deadline);
    };
    auto read = [&](std::span<std::uint8_t> bytes) {
        return beforeDeadline(asio::async_read(tls, asio::buffer(bytes.data(), bytes.size()), as_tuple(asio::use_awaitable)),
                              clock, deadline);
    };

    auto sent = write(*packet);
    auto [wec, wn] = co_await std::move(sent);
    // Wiped before the error check, so the packet holding the token is cleared after a failed
    // write too.
    base::wipe(*packet);
    if (wec) co_return base::fail(wec);

    std::array<std::uint8_t, challengeSize> challenge;
    auto received = read(challenge);
    auto [cec, cn] = co_await std::move(received);
    // Any read failure, a passed deadline included, is reported as a rejection, while write
    // failures keep their own error.
    if (cec) co_return std::unexpected(rejected());

    std::span<const std::uint8_t> relayKey(challenge.data(), 32), nonce(challenge.data() + 32, 32);
    base::bytes32 relayPublic;
    std::ranges::copy(relayKey, relayPublic.begin());
    // The relay can derive the same secret from its own private key and the public key in the
    // login record. The HMAC over the nonce therefore proves possession of the private key without
    // sending it, and binds the proof to this challenge.
    auto shared = base::x25519(priv.bytes, relayPublic);
    if (!shared) co_return std::unexpected(std::move(shared.error()));
    auto proof = base::hmacSha256(*shared, nonce);
    base::wipe(*shared);
    auto proofSent = write(proof);
    auto [pec, pn] = co_await std::move(proofSent);
    if (pec) co_return base::fail(pec);

    std::array<std::uint8_t, 1> ack{};
    auto acked = read(ack);
    auto [aec, an] = co_await std::move(acked);
    (void)wn, (void)cn, (void)pn, (void)an;
    if (aec || ack[0] != 1) co_return std::unexpected(rejected());
    co_return base::status{};
}

}  // namespace

asio::awaitable<base::result<relayStream>> secureDial(std::string address, key priv, base::clock& clock) {
    // Reading the token may run a child process, and loading the TLS settings reads files; both
    // block, so they run off the event loop.
    auto token = co_await offLoop([] { return sessionToken(); });
    if (!token) co_return std::unexpected(std::move(token.error()));
    // An unset variable and an empty one both give an empty path, which selects the system's roots
    // alone.
    const char* caVar = std::getenv("CORVANE_CA_FILE");
    std::string caFile = caVar ? caVar : "";
    auto preparing = offLoop([caFile] { return clientTlsContext(caFile); });
    auto ctx = co_await std::move(preparing);
    if (!ctx) {
        wipeText(*token);
        co_return std::unexpected(std::move(ctx.error()));
    }
    auto connecting = secureConnect(std::move(*ctx), std::move(address), priv, std::move(*token), clock);
    co_return co_await std::move(connecting);
}

asio::awaitable<base::result<relayStream>> secureConnect(std::shared_ptr<asio::ssl::context> settings, std::string address, key priv,
                                                         std::string token, base::clock& clock,
                                                         std::optional<asio::ip::address> localAddress) {
    using namespace asio::experimental::awaitable_operators;
    auto parts = splitHostPort(address);
    if (!parts) {
        wipeText(token);
        co_return std::unexpected(std::move(parts.error()));
    }
    // An address with an empty host part, such as ":443", means this machine; the certificate is
    // then checked for "localhost" too.
    auto host = parts->first.empty() ? std::string("localhost") : parts->first;

    // The stream stays in place while operations are pending; it moves into the result only after.
    auto ex = co_await asio::this_coro::executor;
    auto tls = std::make_unique<tlsStream>(ex, *settings);
    // Each failure from here on must leave through this helper, which closes the TCP socket and
    // wipes the token. Once the token has moved into logIn, wiping it is that coroutine's job.
    auto fail = [&](base::error e) {
        asio::error_code ignored;
        tls->next_layer().close(ignored);
        wipeText(token);
        return std::unexpected(std::move(e));
    };
    // Must come before the handshake, which sends the server name in its first message and checks
    // the certificate against the expected name.
    if (auto named = expectServer(*tls, host); !named) co_return fail(std::move(named.error()));
    auto dial = connectAndHandshake(*tls, host, parts->second, address, localAddress);
    // The first to finish cancels the other. A failed dial returns its error as a value instead of
    // throwing, so it ends the race at once rather than waiting out the timer. Index 0 is the
    // dial, index 1 the timer, and the limit covers name resolution as well.
    auto race = std::move(dial) || clock.sleepFor(secureDialLimit);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return fail(base::error("dial tcp " + address + ": i/o timeout"));
    if (auto& dialed = std::get<0>(outcome); !dialed) co_return fail(std::move(dialed.error()));

    auto login = logIn(*tls, priv, std::move(token), clock);
    auto loggedIn = co_await std::move(login);
    if (!loggedIn) co_return fail(std::move(loggedIn.error()));
    co_return relayStream(std::move(*tls), std::move(settings));
}

}  // namespace corvane
