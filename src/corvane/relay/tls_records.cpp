// tlsRecords: the AEAD per record (nonce from the static IV and the record number, the header as
// additional data) and the key schedule's expansion of a traffic secret into key, IV and next secret.
#include "corvane/relay/tls_records.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstring>
#include <span>
#include <string_view>

#include "base/hex.h"

namespace corvane {

namespace {

// HKDF-Expand-Label(secret, label, "", length) for a length of at most one hash: one HMAC block.
bool expandLabel(const EVP_MD* hash, std::span<const std::uint8_t> secret, std::string_view label,
                 std::span<std::uint8_t> out) {
    constexpr std::string_view prefix = "tls13 ";
    // Sized for the longest label allowed: two length bytes, the label's length byte, the prefix,
    // 12 label characters, the empty context's length byte and the counter. The check below keeps
    // the writes inside it; "traffic upd" takes 11 of the 12.
    std::array<std::uint8_t, 2 + 1 + 6 + 12 + 1 + 1> info{};
    if (label.size() > 12) return false;
    std::size_t at = 0;
    info[at++] = static_cast<std::uint8_t>(out.size() >> 8);
    info[at++] = static_cast<std::uint8_t>(out.size());
    // The length byte covers prefix and label together, so "key" gives 6 + 3 = 9.
    info[at++] = static_cast<std::uint8_t>(prefix.size() + label.size());
    for (char c : prefix) info[at++] = static_cast<std::uint8_t>(c);
    for (char c : label) info[at++] = static_cast<std::uint8_t>(c);
    info[at++] = 0;  // empty context
    info[at++] = 1;  // the first (and only) block's counter
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> block{};
    unsigned len = 0;
    // One HMAC block is all there is, so an output longer than the hash is refused rather than
    // left partly filled.
    if (!HMAC(hash, secret.data(), static_cast<int>(secret.size()), info.data(), at, block.data(), &len) ||
        len < out.size()) {
        OPENSSL_cleanse(block.data(), block.size());
        return false;
    }
    std::memcpy(out.data(), block.data(), out.size());
    OPENSSL_cleanse(block.data(), block.size());
    return true;
}

}  // namespace

tlsSecret::~tlsSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

tlsDirection::tlsDirection(const EVP_CIPHER* aead, const EVP_MD* hash, bool sealing)
    : aead_(aead), hash_(hash), sealing_(sealing), ctx_(EVP_CIPHER_CTX_new()) {}

tlsDirection::~tlsDirection() { EVP_CIPHER_CTX_free(ctx_); }

std::unique_ptr<tlsDirection> tlsDirection::make(const EVP_CIPHER* aead, const EVP_MD* hash, const tlsSecret& secret,
                                                 bool sealing) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<tlsDirection> d(new tlsDirection(aead, hash, sealing));
    if (!d->ctx_ || !d->key(secret)) return nullptr;
    return d;
}

// Replaces the secret, restarts the record count and derives key and IV from the new secret.
// Secret and count have already changed when this returns false, so the direction cannot carry on
// under its old key.
bool tlsDirection::key(const tlsSecret& secret) {
    secret_ = secret;
    sequence_ = 0;
    std::array<std::uint8_t, 32> k{};
    auto keyLength = static_cast<std::size_t>(EVP_CIPHER_get_key_length(aead_));
    // The length check comes first because first(keyLength) must stay inside k.
    bool ok = keyLength <= k.size() &&
              expandLabel(hash_, secret_.view(), "key", std::span(k).first(keyLength)) &&
              expandLabel(hash_, secret_.view(), "iv", iv_) &&
              EVP_CipherInit_ex(ctx_, aead_, nullptr, k.data(), nullptr, sealing_ ? 1 : 0) == 1;
    OPENSSL_cleanse(k.data(), k.size());
    return ok;
}

// The next secret is expanded into a separate object, since key() overwrites the current one that
// the expansion reads.
bool tlsDirection::update() {
    tlsSecret next;
    next.size = secret_.size;
    return expandLabel(hash_, secret_.view(), "traffic upd", std::span(next.bytes).first(next.size)) && key(next);
}

void tlsDirection::nonce(std::uint8_t out[12]) const {
    std::memcpy(out, iv_.data(), iv_.size());
    // XORs the count, big-endian, into the last 8 bytes of the IV; the first 4 stay as they are.
    // Record 258 (0x0102) changes out[11] by 2 and out[10] by 1.
    for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
}

std::optional<std::size_t> tlsDirection::seal(std::uint8_t type, std::span<const std::uint8_t> plain,
                                              std::uint8_t* out) {
    // For 100 bytes of plaintext the body is 100 + 1 + 16 = 117, and the call returns 122 with the
    // header.
    std::size_t body = plain.size() + 1 + tlsTagSize;
    // The outer type is the same for every record; the real one travels encrypted behind the
    // content.
    out[0] = tlsApplicationData;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<std::uint8_t>(body >> 8);
    out[4] = static_cast<std::uint8_t>(body);
    std::uint8_t n[12];
    nonce(n);
    std::uint8_t* at = out + tlsHeaderSize;
    int len = 0;
    // Null cipher and key arguments keep the key set by key() and change only the nonce. The
    // update with a null output feeds the header in as additional data, so all five header bytes
    // must be written before it.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 1) != 1 ||
        EVP_EncryptUpdate(ctx_, nullptr, &len, out, tlsHeaderSize) != 1)
        return std::nullopt;
    if (!plain.empty() && EVP_EncryptUpdate(ctx_, at, &len, plain.data(), static_cast<int>(plain.size())) != 1)
        return std::nullopt;
    // These AEADs put out as many bytes as they take in, so the type byte lands right after the
    // content and the tag right after that.
    at += plain.size();
    if (EVP_EncryptUpdate(ctx_, at, &len, &type, 1) != 1) return std::nullopt;
    ++at;
    if (EVP_EncryptFinal_ex(ctx_, at, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, tlsTagSize, at) != 1)
        return std::nullopt;
    // Each record needs a number of its own: a nonce repeated under one key breaks the AEAD's
    // protection.
    ++sequence_;
    return tlsHeaderSize + body;
}

std::optional<std::size_t> tlsDirection::open(std::span<const std::uint8_t, tlsHeaderSize> head,
                                              std::span<const std::uint8_t> body, std::uint8_t* out) {
    // The smallest body is 17 bytes, a type byte and the tag; this also keeps the subtraction
    // below from wrapping.
    if (body.size() <= tlsTagSize) return std::nullopt;
    std::size_t inner = body.size() - tlsTagSize;
    std::uint8_t n[12];
    nonce(n);
    int len = 0;
    // Plaintext reaches `out` before the final call checks the tag, so on failure the caller must
    // discard what is there.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 0) != 1 ||
        EVP_DecryptUpdate(ctx_, nullptr, &len, head.data(), tlsHeaderSize) != 1 ||
        EVP_DecryptUpdate(ctx_, out, &len, body.data(), static_cast<int>(inner)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, tlsTagSize,
                            const_cast<std::uint8_t*>(body.data() + inner)) != 1 ||
        EVP_DecryptFinal_ex(ctx_, out + inner, &len) != 1)
        return std::nullopt;
    ++sequence_;
    return inner;
}

std::optional<tlsRecords> tlsRecords::make(const SSL_CIPHER* suite, const tlsSecret& readSecret,
                                           const tlsSecret& writeSecret) {
    if (!suite) return std::nullopt;
    const EVP_CIPHER* aead = nullptr;
    const EVP_MD* hash = nullptr;
    switch (SSL_CIPHER_get_protocol_id(suite)) {
        case 0x1301: aead = EVP_aes_128_gcm(); hash = EVP_sha256(); break;
        case 0x1302: aead = EVP_aes_256_gcm(); hash = EVP_sha384(); break;
        case 0x1303: aead = EVP_chacha20_poly1305(); hash = EVP_sha256(); break;
        default: return std::nullopt;
    }
    auto size = static_cast<std::size_t>(EVP_MD_get_size(hash));
    // A secret is as long as its suite's hash: 32 bytes for SHA-256, 48 for SHA-384, which fills
    // tlsSecret exactly.
    if (readSecret.size != size || writeSecret.size != size) return std::nullopt;
    tlsRecords r{tlsDirection::make(aead, hash, readSecret, false), tlsDirection::make(aead, hash, writeSecret, true)};
    if (!r.in || !r.out) return std::nullopt;
    return r;
}

std::optional<tlsSecret> secretFromKeyLog(const char* line, const char* label) {
    std::string_view l(line), want(label);
    // Requiring a space after the label stops it from matching a longer label that merely begins
    // with it. The size test comes first so that l[want.size()] exists.
    if (l.size() <= want.size() || l.substr(0, want.size()) != want || l[want.size()] != ' ') return std::nullopt;
    // The search starts past the label's own space, so it finds the one after the client random.
    auto space = l.find(' ', want.size() + 1);
    if (space == std::string_view::npos) return std::nullopt;
    auto hex = l.substr(space + 1);
    tlsSecret s;
    // 96 hex digits make 48 bytes and fit; 98 would make 49 and are refused before first() is
    // asked for too much.
    if (hex.size() / 2 > s.bytes.size()) return std::nullopt;
    s.size = hex.size() / 2;
    // Straight into the secret, which wipes itself: no copy of it is left on the heap.
    if (!base::hexDecodeInto(hex, std::span(s.bytes).first(s.size))) return std::nullopt;
    return s;
}

}  // namespace corvane
