// Reading certificates and keys from PEM text with OpenSSL.
#include "corvane/secure/cert_pair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <vector>

#include "base/file.h"
#include "corvane/secure/secret_text.h"

namespace corvane {

namespace {

// Turns a certificate file and a key file into one certPair that owns its OpenSSL objects.
// loadCertPair splits the certificate text with pemCertificates, takes the first as leaf and the
// rest as chain, then accepts the key only if it matches the leaf. OpenSSL's per-thread error
// queue is emptied after parsing, so leftover entries do not show up in a later, unrelated call.
struct bioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;

bioPtr memoryBio(std::string_view text) {
    // The BIO reads the caller's bytes in place, so the text must outlive it.
    return bioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

std::vector<std::unique_ptr<X509, certPair::x509Free>> pemCertificates(std::string_view pem) {
    std::vector<std::unique_ptr<X509, certPair::x509Free>> out;
    auto bio = memoryBio(pem);
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
        if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0) {
            // d2i_X509 advances the pointer it is given, so it gets a copy and data keeps the
            // address to free.
            const unsigned char* p = data;
            if (X509* x = d2i_X509(nullptr, &p, len)) out.emplace_back(x);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();  // the end of the text reads as an error
    return out;
}

base::result<certPair> loadCertPair(const std::string& certFile, const std::string& keyFile) {
    auto certText = base::readFile(certFile);
    if (!certText) return std::unexpected(std::move(certText.error()));
    auto keyText = base::readFile(keyFile);
    if (!keyText) return std::unexpected(std::move(keyText.error()));

    certPair pair;
    auto certs = pemCertificates(*certText);
    if (certs.empty()) return base::fail("tls: no certificate in " + certFile);
    pair.leaf = std::move(certs.front());
    pair.chain.reset(sk_X509_new_null());
    // Index 0 was moved into the leaf. A pushed certificate belongs to the stack, so its
    // unique_ptr lets go only once the push has succeeded.
    for (std::size_t i = 1; i < certs.size(); ++i)
        if (pair.chain && sk_X509_push(pair.chain.get(), certs[i].get()) > 0) (void)certs[i].release();

    auto keyBio = memoryBio(*keyText);
    pair.key.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Must follow the parse, because the BIO reads straight from this text.
    wipeText(*keyText);
    ERR_clear_error();
    if (!pair.key) return base::fail("tls: no private key in " + keyFile);
    if (X509_check_private_key(pair.leaf.get(), pair.key.get()) != 1) {
        ERR_clear_error();
        return base::fail("tls: private key does not match certificate");
    }
    return pair;
}

}  // namespace corvane
