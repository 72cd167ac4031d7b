// A node's TLS 1.3 settings for a secure relay: the system's trusted roots, extended by the
// certificates of a PEM file when one is named.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/ssl.hpp>
// clang-format on

#include <memory>
#include <string>

#include "base/error.h"
#include "corvane/relay/tls_stream.h"

namespace corvane {

// With `caFile` empty, the system's roots; otherwise the system's roots (none when they cannot be
// loaded) plus every certificate in the file. Fails with the file's read error, or "invalid CA" when
// the file holds no certificate. Reads files: call it off the event loop.
//
// Streams made from the context must not outlive it: shared, so that a relayStream can hold it.
[[nodiscard]] base::result<std::shared_ptr<asio::ssl::context>> clientTlsContext(const std::string& caFile);

// Prepares a stream's hello and its check of the relay's certificate for `host`: an IP address must
// be in the certificate's IP addresses and is not sent as the server name; a host name is sent as the
// server name and must match the certificate's names.
[[nodiscard]] base::status expectServer(tlsStream& stream, const std::string& host);

}  // namespace corvane
