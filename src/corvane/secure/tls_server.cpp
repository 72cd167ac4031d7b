// TLS 1.3 server settings with the per-handshake certificate reload.
#include "corvane/secure/tls_server.h"

#include <openssl/err.h>

#include "corvane/secure/cert_pair.h"

namespace corvane {

namespace {

bool usePair(SSL_CTX* ctx, certPair& pair) {
    return SSL_CTX_use_cert_and_key(ctx, pair.leaf.get(), pair.key.get(), pair.chain.get(), 1) == 1;
}

}  // namespace

tlsServerSettings::tlsServerSettings(std::string certFile, std::string keyFile)
    : context_(asio::ssl::context::tlsv13_server), certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

base::result<std::shared_ptr<tlsServerSettings>> tlsServerSettings::load(std::string certFile, std::string keyFile) {
    auto pair = loadCertPair(certFile, keyFile);
    if (!pair) return std::unexpected(std::move(pair.error()));
    std::shared_ptr<tlsServerSettings> s(new tlsServerSettings(std::move(certFile), std::move(keyFile)));
    SSL_CTX* ctx = s->context_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // Nodes never resume a session, so tickets would only cost work and bytes on every login.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // The relay decrypts and seals every forwarded byte: AES-128-GCM costs a quarter less than the
    // default AES-256 first, and a client that asks for ChaCha20 first (no AES hardware) still gets it.
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    // An idle logged-in connection keeps no record buffers.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (!usePair(ctx, *pair)) {
        ERR_clear_error();
        return base::fail("tls: certificate pair not usable");
    }
    SSL_CTX_set_cert_cb(ctx, &tlsServerSettings::onCertificate, s.get());
    return s;
}

// Called in every handshake. A hello that names a server gets the pair as the files hold it now; one
// that names none keeps the pair loaded at start. A pair that fails to load fails the handshake.
int tlsServerSettings::onCertificate(SSL* ssl, void* arg) {
    if (SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) == nullptr) return 1;
    auto* self = static_cast<tlsServerSettings*>(arg);
    auto pair = loadCertPair(self->certFile_, self->keyFile_);
    if (!pair) return 0;
    if (SSL_use_cert_and_key(ssl, pair->leaf.get(), pair->key.get(), pair->chain.get(), 1) != 1) {
        ERR_clear_error();
        return 0;
    }
    return 1;
}

}  // namespace corvane
