// tlsRecords: TLS 1.3 record protection for the traffic after the handshake, done by us rather than
// by OpenSSL's record layer, so a record opens straight from the receive buffer into the reader's
// buffer and plaintext seals straight from the writer's bytes into the outgoing queue: one pass of
// the cipher per byte and direction, no copy beside it.
//
// The keys come from the handshake's two application traffic secrets (RFC 8446 7.1-7.3); each
// direction counts its records for the nonce and can move to its next secret on a key update.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace corvane {

inline constexpr std::size_t tlsHeaderSize = 5;
inline constexpr std::size_t tlsTagSize = 16;
inline constexpr std::size_t tlsMaxPlain = 16 * 1024;
// A record's body may exceed its plaintext by the tag, the content type and up to 255 bytes of padding.
inline constexpr std::size_t tlsMaxBody = tlsMaxPlain + 256;
// What sealing adds to each record: header, content type, tag.
inline constexpr std::size_t tlsSealOverhead = tlsHeaderSize + 1 + tlsTagSize;

inline constexpr std::uint8_t tlsAlert = 21;
inline constexpr std::uint8_t tlsHandshake = 22;
inline constexpr std::uint8_t tlsApplicationData = 23;

// A traffic secret, as long as the suite's hash.
struct tlsSecret {
    tlsSecret() = default;
    tlsSecret(const tlsSecret&) = default;
    tlsSecret& operator=(const tlsSecret&) = default;
    ~tlsSecret();

    std::array<std::uint8_t, 48> bytes{};
    std::size_t size = 0;
    [[nodiscard]] std::span<const std::uint8_t> view() const { return std::span(bytes).first(size); }
};

// One direction: the AEAD under the current key, its static IV, the record count and the secret for
// the next key update.
class tlsDirection {
public:
    ~tlsDirection();
    tlsDirection(const tlsDirection&) = delete;
    tlsDirection& operator=(const tlsDirection&) = delete;

    // Nothing when OpenSSL cannot make the cipher context.
    [[nodiscard]] static std::unique_ptr<tlsDirection> make(const EVP_CIPHER* aead, const EVP_MD* hash,
                                                            const tlsSecret& secret, bool sealing);

    // Seals `plain` (at most tlsMaxPlain bytes) as one record of inner type `type` into `out`, which
    // has room for plain.size() + tlsSealOverhead bytes; returns the record's size, or nothing when
    // the cipher failed.
    [[nodiscard]] std::optional<std::size_t> seal(std::uint8_t type, std::span<const std::uint8_t> plain,
                                                  std::uint8_t* out);

    // Opens the record whose header is `head` and body `body` into `out`, with room for
    // body.size() - tlsTagSize bytes (`out` may be body.data() itself). Returns the inner plaintext's
    // length (content, type byte and padding), or nothing when the record does not authenticate.
    [[nodiscard]] std::optional<std::size_t> open(std::span<const std::uint8_t, tlsHeaderSize> head,
                                                  std::span<const std::uint8_t> body, std::uint8_t* out);

    // Moves to the next traffic secret (a key update); false when the cipher could not be keyed.
    [[nodiscard]] bool update();

private:
    tlsDirection(const EVP_CIPHER* aead, const EVP_MD* hash, bool sealing);
    [[nodiscard]] bool key(const tlsSecret& secret);
    void nonce(std::uint8_t out[12]) const;

    const EVP_CIPHER* aead_;
    const EVP_MD* hash_;
    bool sealing_;
    EVP_CIPHER_CTX* ctx_;
    tlsSecret secret_;
    std::array<std::uint8_t, 12> iv_{};
    std::uint64_t sequence_ = 0;
};

// Both directions of one connection.
struct tlsRecords {
    std::unique_ptr<tlsDirection> in, out;

    // Nothing when the suite is not one we protect ourselves (the caller leaves the records to
    // OpenSSL then).
    [[nodiscard]] static std::optional<tlsRecords> make(const SSL_CIPHER* suite, const tlsSecret& readSecret,
                                                        const tlsSecret& writeSecret);
};

// Reads the secret out of one key log line ("<label> <client random> <secret>", hex), when the line
// has `label`.
[[nodiscard]] std::optional<tlsSecret> secretFromKeyLog(const char* line, const char* label);

}  // namespace corvane
