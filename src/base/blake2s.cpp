// BLAKE2s compression and the keyed, HMAC and HKDF modes over it.
#include "base/blake2s.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

// These are SHA-256's initial values. They seed the state and also fill the lower half of the
// working vector in every compression.
constexpr std::array<std::uint32_t, 8> iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// One row per round, each a permutation of the sixteen message words, so every word is used once a
// round.
constexpr std::uint8_t sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must be from 1 to 31; 0 or 32 would make one of the shifts undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

blake2s::blake2s(std::size_t digestLength, std::span<const std::uint8_t> key) : digestLength_(digestLength) {
    if (digestLength == 0 || digestLength > maxDigest || key.size() > 32) std::abort();
    h_ = iv;
    // The digest length, key length and the sequential-mode constants enter the state first. A
    // 32-byte digest with a 16-byte key mixes in 0x01011020. A 16-byte digest is therefore not a
    // prefix of the 32-byte one.
    h_[0] ^= 0x01010000u ^ static_cast<std::uint32_t>(key.size() << 8) ^ static_cast<std::uint32_t>(digestLength);
    if (!key.empty()) {
        // The key is hashed as a whole zero-padded block ahead of the message. With an empty
        // message it stays buffered and becomes the last block.
        std::array<std::uint8_t, blockSize> block{};
        std::memcpy(block.data(), key.data(), key.size());
        update(block);
        OPENSSL_cleanse(block.data(), block.size());
    }
}

blake2s::~blake2s() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }

void blake2s::compress(const std::uint8_t* block, bool last) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = loadLe32(block + 4 * i);
    std::uint32_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = h_[i];
        v[i + 8] = iv[i];
    }
    // t_ counts the bytes hashed up to and including this block, so callers must advance it before
    // calling compress.
    v[12] ^= t_[0];
    v[13] ^= t_[1];
    if (last) v[14] = ~v[14];
    auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
        v[a] = v[a] + v[b] + x;
        v[d] = rotr(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 12);
        v[a] = v[a] + v[b] + y;
        v[d] = rotr(v[d] ^ v[a], 8);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 7);
    };
    for (const auto& s : sigma) {
        // The first four calls mix the columns of the 4x4 state, the next four its diagonals, so
        // each word affects the others over the rounds.
        g(0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
    OPENSSL_cleanse(m, sizeof m);
    OPENSSL_cleanse(v, sizeof v);
}

void blake2s::update(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n > 0) {
        // The last block is compressed in final() with the last-block flag, so a full buffer waits
        // until more input shows it is not the last.
        if (buffered_ == blockSize) {
            t_[0] += blockSize;
            // A sum smaller than what was added means the low word wrapped: 0xFFFFFFC0 plus 64
            // gives 0 and carries one into the high word.
            if (t_[0] < blockSize) ++t_[1];
            compress(buffer_.data(), false);
            buffered_ = 0;
        }
        // With an empty buffer, 100 bytes go in as 64, then a compression, then 36 left waiting.
        std::size_t take = std::min(n, blockSize - buffered_);
        std::memcpy(buffer_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
    }
}

void blake2s::final(std::span<std::uint8_t> out) {
    // Only real bytes are counted, not the padding: after 100 bytes the counter goes from 64 to
    // 100.
    t_[0] += static_cast<std::uint32_t>(buffered_);
    if (t_[0] < buffered_) ++t_[1];
    // Clears what an earlier block left behind the buffered bytes; otherwise the digest would
    // depend on it.
    std::memset(buffer_.data() + buffered_, 0, blockSize - buffered_);
    compress(buffer_.data(), true);
    std::uint8_t full[32];
    for (int i = 0; i < 8; ++i) storeLe32(full + 4 * i, h_[i]);
    // A shorter out gets a truncated digest, and a longer one keeps its bytes past digestLength_
    // unchanged.
    std::memcpy(out.data(), full, std::min(out.size(), digestLength_));
    OPENSSL_cleanse(full, sizeof full);
    // With the state wiped, the object cannot produce another digest, so final() is called once.
    OPENSSL_cleanse(h_.data(), sizeof h_);
}

bytes32 blake2sHash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // The two inputs are hashed as one run of bytes, so where they are split does not change the
    // result.
    blake2s ctx;
    ctx.update(a);
    ctx.update(b);
    bytes32 out;
    ctx.final(out);
    return out;
}

std::array<std::uint8_t, 16> blake2sMac16(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    // The length 16 goes into the parameters, and a key over 32 bytes aborts in the constructor.
    blake2s ctx(16, key);
    ctx.update(data);
    std::array<std::uint8_t, 16> out;
    ctx.final(out);
    return out;
}

bytes32 hmacBlake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, blake2s::blockSize> k{};
    // Only a key longer than 64 bytes is hashed down to 32; one of exactly 64 is used as it is,
    // and shorter ones are padded with zeros.
    if (key.size() > k.size()) {
        bytes32 hk = blake2sHash(key);
        std::memcpy(k.data(), hk.data(), hk.size());
        OPENSSL_cleanse(hk.data(), hk.size());
    } else {
        if (!key.empty()) std::memcpy(k.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, blake2s::blockSize> pad;
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = k[i] ^ 0x36;
    blake2s inner;
    inner.update(pad);
    inner.update(data);
    bytes32 innerHash;
    inner.final(innerHash);
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = k[i] ^ 0x5c;
    blake2s outer;
    outer.update(pad);
    outer.update(innerHash);
    bytes32 out;
    outer.final(out);
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(innerHash.data(), innerHash.size());
    return out;
}

void hkdfBlake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, bytes32* t1, bytes32* t2,
                 bytes32* t3) {
    // The extract step, with key as the HMAC key. key and input are not read after this, so the
    // outputs may overwrite their storage.
    bytes32 prk = hmacBlake2s(key, input);
    std::array<std::uint8_t, 33> block{};
    block[0] = 1;
    // The first expand step has no previous output, so only the counter byte is hashed. Later
    // steps hash the previous 32 bytes followed by their counter.
    bytes32 t = hmacBlake2s(prk, std::span(block.data(), 1));
    *t1 = t;
    // t1 is required, and t3 is written only when t2 is given too.
    if (t2) {
        std::memcpy(block.data(), t.data(), 32);
        block[32] = 2;
        t = hmacBlake2s(prk, block);
        *t2 = t;
        if (t3) {
            std::memcpy(block.data(), t.data(), 32);
            block[32] = 3;
            t = hmacBlake2s(prk, block);
            *t3 = t;
        }
    }
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(t.data(), t.size());
    OPENSSL_cleanse(block.data(), block.size());
}

}  // namespace base
