// Stream helpers for the kernel tests: the same copy code drives a kernel socket and one of our connections,
// with a SHA-256 of everything sent and received.
#pragma once

#include <openssl/evp.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/hex.h"
#include "netstack/tnet.h"

namespace tunlab {

// Completion token that reports errors as values: end of stream and resets are expected outcomes here.
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Incremental SHA-256 (the one-shot base::sha256 needs the whole stream in memory).
class sha256Stream {
public:
    sha256Stream() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
    std::string hex() {
        std::array<std::uint8_t, 32> out{};
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
        return base::hexEncode(out);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

inline std::string sha256Hex(std::span<const std::uint8_t> data) {
    sha256Stream s;
    s.update(data);
    return s.hex();
}

// Incompressible bytes, different per seed.
inline std::vector<std::uint8_t> randomPayload(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return out;
}

// Bytes moved so far per named stream direction ("kernel wrote", "ours read", ...), for reporting a transfer
// that stalls.
inline std::map<std::string, std::size_t> progress;

inline std::string progressText() {
    std::string out;
    for (const auto& [name, bytes] : progress) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(bytes);
    return out.empty() ? "nothing moved" : out;
}

struct received {
    std::size_t bytes = 0;
    std::string digest;
    std::error_code end;  // eof on a clean end of stream
};

// Writes everything in pieces of odd sizes, so segment boundaries do not line up with the writes.
template <class Stream>
asio::awaitable<std::error_code> writeAll(Stream& stream, std::span<const std::uint8_t> data, std::string name = "wrote") {
    std::size_t offset = 0, piece = 1;
    auto& moved = progress[name];
    while (offset < data.size()) {
        const std::size_t n = std::min(data.size() - offset, piece);
        auto [ec, written] =
            co_await asio::async_write(stream, asio::buffer(data.data() + offset, n), tunlab::useTuple);
        if (ec) co_return ec;
        offset += written;
        moved += written;
        piece = piece * 7 % 100003 + 1;
    }
    co_return std::error_code{};
}

// Reads until the stream ends, hashing what arrives.
template <class Stream>
asio::awaitable<received> readToEnd(Stream& stream, std::string name = "read") {
    received r;
    auto& moved = progress[name];
    sha256Stream hash;
    std::vector<std::uint8_t> buffer(48 * 1024);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), tunlab::useTuple);
        hash.update(std::span(buffer.data(), n));
        r.bytes += n;
        moved += n;
        if (ec) {
            r.end = ec;
            break;
        }
    }
    r.digest = hash.hex();
    co_return r;
}

inline void shutdownSend(asio::ip::tcp::socket& s) {
    std::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}
inline void shutdownSend(netstack::tcpConn& c) { c.shutdownSend(); }

// Sends `out`, half-closes, and reads the peer's stream to its end, all at once.
template <class Stream>
asio::awaitable<received> sendAndReceive(Stream& stream, std::span<const std::uint8_t> out, std::error_code& writeError,
                                         const std::string& name) {
    using namespace asio::experimental::awaitable_operators;
    auto sender = [&]() -> asio::awaitable<void> {
        writeError = co_await writeAll(stream, out, name + " wrote");
        shutdownSend(stream);
    };
    co_return co_await (readToEnd(stream, name + " read") && sender());
}

}  // namespace tunlab
