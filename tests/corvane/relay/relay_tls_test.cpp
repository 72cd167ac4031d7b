// The relay loop over TLS streams: the same loop, client table and forwarding as over plain TCP, with
// accepted connections wrapped in TLS and a handshake before the hello.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <memory>
#include <thread>

#include "corvane/relay/hello.h"
#include "corvane/relay/relay.h"
#include "corvane/relay/loopback.h"

namespace corvane {
namespace {

using namespace corvane::testing;
// The relay side is our own TLS stream; the clients use Asio's, so the two must agree on the wire.
using clientStream = asio::ssl::stream<asio::ip::tcp::socket>;

// A TLS 1.3 server context with a fresh self-signed certificate.
std::unique_ptr<asio::ssl::context> serverContext() {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, pkey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay.test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, pkey, EVP_sha256());
    SSL_CTX_use_certificate(ctx->native_handle(), cert);
    SSL_CTX_use_PrivateKey(ctx->native_handle(), pkey);
    X509_free(cert);
    EVP_PKEY_free(pkey);
    return ctx;
}

// The handshake, then the plain hello inside TLS, all under the hello's deadline.
asio::awaitable<base::result<key>> tlsAuthorize(trackedConn& c) {
    c.setDeadline(c.clock().now() + std::chrono::seconds(10));
    auto [ec] = co_await c.stream().tls()->async_handshake(asio::ssl::stream_base::server,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
    c.setDeadline(std::nullopt);
    if (ec) co_return base::fail(ec);
    co_return co_await plainAuthorize(c);
}

class tlsClient {
public:
    tlsClient(asio::io_context& io, asio::ssl::context& ctx, std::uint16_t port, std::uint8_t fill) : s_(io, ctx) {
        s_.next_layer().connect({asio::ip::address_v4::loopback(), port});
        s_.handshake(asio::ssl::stream_base::client);
        auto k = keyOf(fill);
        asio::write(s_, asio::buffer(k.bytes));
    }
    void send(const bytes& b) { asio::write(s_, asio::buffer(b)); }
    bytes read(std::size_t n) {
        bytes b(n);
        asio::read(s_, asio::buffer(b));
        return b;
    }

private:
    clientStream s_;
};

TEST(RelayLoopTls, ForwardsBetweenTlsClients) {
    auto serverCtx = serverContext();
    asio::io_context relayIo;
    asio::ip::tcp::acceptor ln(relayIo, {asio::ip::address_v4::loopback(), 0});
    relayOptions options;
    options.wrap = [&](asio::ip::tcp::socket s) { return relayStream(relayStream::tlsStream(std::move(s), *serverCtx)); };
    asio::co_spawn(relayIo, relayLoop(ln, "127.0.0.1:0", tlsAuthorize, options), asio::detached);
    std::thread relay([&] { relayIo.run(); });

    asio::io_context io;
    asio::ssl::context clientCtx(asio::ssl::context::tls_client);
    clientCtx.set_verify_mode(asio::ssl::verify_none);  // the test's own certificate; trust is not the subject here
    auto port = ln.local_endpoint().port();
    tlsClient a(io, clientCtx, port, 0xaa);
    tlsClient b(io, clientCtx, port, 0xbb);
    // A frame to itself comes back once the relay registered the client.
    for (auto [c, fill] : {std::pair<tlsClient*, std::uint8_t>{&a, 0xaa}, std::pair<tlsClient*, std::uint8_t>{&b, 0xbb}}) {
        c->send(frameOf(9, fill, {fill}));
        EXPECT_EQ(c->read(36), frameOf(9, fill, {fill}));
    }
    bytes big(maxFramePayload, 0x5a);
    bytes small{1, 2, 3};
    bytes both = frameOf(frameData, 0xbb, big);
    auto second = frameOf(frameCallMe, 0xbb, small);
    both.insert(both.end(), second.begin(), second.end());
    a.send(both);
    EXPECT_EQ(b.read(frameHeaderSize + big.size()), frameOf(frameData, 0xaa, big));
    EXPECT_EQ(b.read(frameHeaderSize + small.size()), frameOf(frameCallMe, 0xaa, small));

    relayIo.stop();
    relay.join();
}

}  // namespace
}  // namespace corvane
