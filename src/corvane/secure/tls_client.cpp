// The node's TLS 1.3 client settings and server check.
#include "corvane/secure/tls_client.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/file.h"
#include "corvane/secure/cert_pair.h"

namespace corvane {

// Peer verification set here covers the certificate chain only. The expected name belongs to each
// stream, so expectServer must also run before the handshake.
base::result<std::shared_ptr<asio::ssl::context>> clientTlsContext(const std::string& caFile) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tlsv13_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    if (caFile.empty()) {
        SSL_CTX_set_default_verify_paths(native);
        // OpenSSL's error queue belongs to the thread; an entry left behind could be mistaken for
        // the failure of a later call.
        ERR_clear_error();
        return ctx;
    }
    auto pem = base::readFile(caFile);
    if (!pem) return std::unexpected(std::move(pem.error()));
    if (SSL_CTX_set_default_verify_paths(native) != 1) ERR_clear_error();  // then only the file's
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    // One certificate that the store accepts is enough: with two added out of three, the context
    // is still returned.
    int added = 0;
    for (auto& cert : pemCertificates(*pem))
        if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    ERR_clear_error();
    if (added == 0) return base::fail("invalid CA");
    return ctx;
}

base::status expectServer(tlsStream& stream, const std::string& host) {
    SSL* ssl = stream.native_handle();
    asio::error_code ec;
    asio::ip::make_address(host, ec);
    bool isIp = !ec;
    int ok = isIp ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                  : SSL_set1_host(ssl, host.c_str()) && SSL_set_tlsext_host_name(ssl, host.c_str());
    if (ok != 1) {
        ERR_clear_error();
        return base::fail("tls: cannot check the relay's name " + host);
    }
    return {};
}

}  // namespace corvane
