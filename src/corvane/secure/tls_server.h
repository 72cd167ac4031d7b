// The secure relay's TLS 1.3 settings: one certificate pair loaded at start, and a certificate
// callback that loads the pair afresh for every handshake whose client hello names a server, so
// renewed certificate files are used without a restart.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/ssl.hpp>
// clang-format on

#include <memory>
#include <string>

#include "base/error.h"

namespace corvane {

class tlsServerSettings {
public:
    // Loads the pair (PEM certificate chain, PEM private key); fails with the file error or with
    // what is wrong in the files.
    [[nodiscard]] static base::result<std::shared_ptr<tlsServerSettings>> load(std::string certFile, std::string keyFile);
    tlsServerSettings(const tlsServerSettings&) = delete;
    tlsServerSettings& operator=(const tlsServerSettings&) = delete;

    // Streams made with this context must not outlive these settings.
    [[nodiscard]] asio::ssl::context& context() { return context_; }

private:
    tlsServerSettings(std::string certFile, std::string keyFile);
    static int onCertificate(SSL* ssl, void* self);

    asio::ssl::context context_;
    std::string certFile_;
    std::string keyFile_;
};

}  // namespace corvane
