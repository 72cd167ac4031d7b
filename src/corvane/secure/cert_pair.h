// A certificate chain and its private key, read from PEM files.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane {

struct certPair {
    struct x509Free {
        void operator()(X509* x) const { X509_free(x); }
    };
    struct chainFree {
        void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
    };
    struct keyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    std::unique_ptr<X509, x509Free> leaf;
    std::unique_ptr<STACK_OF(X509), chainFree> chain;  // the certificates after the leaf
    std::unique_ptr<EVP_PKEY, keyFree> key;
};

// The first certificate of `certFile` is the leaf, the others its chain; `keyFile` holds the leaf's
// private key. Fails with the file's read error, "tls: no certificate in <file>", "tls: no private key
// in <file>" or "tls: private key does not match certificate".
[[nodiscard]] base::result<certPair> loadCertPair(const std::string& certFile, const std::string& keyFile);

// Every certificate in a PEM text (other PEM blocks and text around them are skipped).
[[nodiscard]] std::vector<std::unique_ptr<X509, certPair::x509Free>> pemCertificates(std::string_view pem);

}  // namespace corvane
