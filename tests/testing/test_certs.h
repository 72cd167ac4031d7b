// Certificates for TLS tests, made with OpenSSL: a certificate authority and leaf certificates it
// signs for given names, written as PEM files into a fresh temporary directory.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace testing_support {

// The constructor makes the authority and its directory; leaf() can then be called repeatedly,
// signing with the key and certificate kept here.
class testCerts {
public:
    struct files {
        std::string cert, key;
    };

    explicit testCerts(const std::string& caName = "corvane test CA") {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/corvane-certs-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        caKey_.reset(EVP_EC_gen("P-256"));
        // With no issuer and no issuer key, the certificate names itself as issuer and is signed
        // with its own key.
        caCert_.reset(makeCert(caName, caKey_.get(), nullptr, nullptr, "", 1, true));
        caFile_ = dir_ + "/ca.pem";
        writePem(caFile_, caCert_.get());
    }
    // Deletes the written files too, so paths from caFile() and leaf() are good only while this
    // object lives.
    ~testCerts() { std::filesystem::remove_all(dir_); }
    testCerts(const testCerts&) = delete;
    testCerts& operator=(const testCerts&) = delete;

    [[nodiscard]] const std::string& caFile() const { return caFile_; }
    [[nodiscard]] const std::string& dir() const { return dir_; }

    // A leaf for `altNames` (OpenSSL's form: "DNS:localhost,IP:127.0.0.1") with the serial number
    // given, signed by this CA, written to <stem>.pem and <stem>.key.
    files leaf(const std::string& stem, const std::string& altNames, long serial) {
        std::unique_ptr<EVP_PKEY, keyFree> k(EVP_EC_gen("P-256"));
        std::unique_ptr<X509, certFree> c(makeCert("relay", k.get(), caCert_.get(), caKey_.get(), altNames, serial, false));
        files f{dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key"};
        writePem(f.cert, c.get());
        writeKey(f.key, k.get());
        return f;
    }

    // The serial number of a certificate.
    static long serialOf(X509* cert) { return ASN1_INTEGER_get(X509_get0_serialNumber(cert)); }

private:
    struct keyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct certFree {
        void operator()(X509* c) const { X509_free(c); }
    };

    // The caller owns the returned certificate; both uses put it straight into a unique_ptr.
    static X509* makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                          const std::string& altNames, long serial, bool ca) {
        X509* c = X509_new();
        // The field counts from zero, so 2 means X.509 version 3, the version that allows
        // extensions.
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
        // Valid from an hour ago until 24 hours ahead, so a small clock difference does not make
        // it not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
        X509_set_pubkey(c, key);
        // Points into the certificate, which keeps ownership, so the entry added below lands
        // directly in the subject.
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Gives the extension builder its issuer and subject; a self-signed certificate is both.
        X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
        auto add = [&](int nid, const std::string& value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            X509_add_ext(c, ext, -1);
            // X509_add_ext stores its own copy, so this one is freed here.
            X509_EXTENSION_free(ext);
        };
        add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
        if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!altNames.empty()) add(NID_subject_alt_name, altNames);
        // Signed last, because the signature covers the names, dates, key and extensions set
        // above.
        X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
        return c;
    }

    static void writePem(const std::string& path, X509* c) {
        FILE* f = std::fopen(path.c_str(), "w");
        PEM_write_X509(f, c);
        std::fclose(f);
    }
    static void writeKey(const std::string& path, EVP_PKEY* k) {
        FILE* f = std::fopen(path.c_str(), "w");
        // No cipher is given, so the key is written unencrypted and loads without a passphrase.
        PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }

    std::string dir_;
    std::string caFile_;
    std::unique_ptr<EVP_PKEY, keyFree> caKey_;
    std::unique_ptr<X509, certFree> caCert_;
};

}  // namespace testing_support
