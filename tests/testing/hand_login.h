// A node that logs in to a secure relay by hand, so tests can claim any key text and answer the
// challenge with any private key.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <array>
#include <string>

#include "base/crypto.h"
#include "base/x25519.h"
#include "corvane/identity/key.h"
#include "corvane/relay/relay_stream.h"
#include "corvane/secure/login.h"
#include "corvane/secure/packet.h"
#include "corvane/secure/tls_client.h"

namespace testing_support {

using corvane::key;
using asio::experimental::as_tuple;

// A node that logs in by hand: it claims `claimedKey` (any text) with `token` and answers the
// challenge with `proofKey`. True when the acknowledgement byte arrives.
inline asio::awaitable<bool> handLogin(std::string address, std::string claimedKey, std::string token, key proofKey,
                                std::string caFile) {
    auto ctx = corvane::clientTlsContext(caFile);
    auto ex = co_await asio::this_coro::executor;
    corvane::relayStream::tlsStream tls(ex, **ctx);
    (void)corvane::expectServer(tls, "127.0.0.1");
    auto colon = address.rfind(':');
    asio::ip::tcp::endpoint ep(asio::ip::make_address(address.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    auto [cec] = co_await tls.next_layer().async_connect(ep, as_tuple(asio::use_awaitable));
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable));
    if (cec || hec) co_return false;
    auto record = corvane::encodeLogin({claimedKey, token});
    if (!co_await corvane::writePacket(tls, std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size())))
        co_return false;
    std::array<std::uint8_t, 64> challenge;
    auto [rec, rn] = co_await asio::async_read(tls, asio::buffer(challenge), as_tuple(asio::use_awaitable));
    if (rec) co_return false;
    base::bytes32 relayKey;
    std::copy_n(challenge.begin(), 32, relayKey.begin());
    auto shared = base::x25519(proofKey.bytes, relayKey);
    if (!shared) co_return false;
    auto proof = base::hmacSha256(*shared, std::span(challenge).subspan(32));
    auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(proof), as_tuple(asio::use_awaitable));
    std::uint8_t ack = 0;
    auto [aec, an] = co_await asio::async_read(tls, asio::buffer(&ack, 1), as_tuple(asio::use_awaitable));
    (void)rn, (void)wn, (void)an;
    co_return !wec && !aec && ack == 1;
}

}  // namespace testing_support
