// Feeds a TLS stream's record reader over a loopback socket: records sealed under a fixed secret, so
// they open, with the fuzzer's changes to them and bytes of its own between them, sent in pieces and
// read through a buffer whose size the input decides. The plaintext of the records before the first
// changed or unusual one must come out unchanged, and nothing beyond what was sealed.
//
// Input: suite, read buffer size, piece seed, then records: kind, length, content, and for a changed
// record a position (two bytes) and a mask. The kind's low three bits: 0-3 application data, 4 a key
// update (content[0] & 1 asks for one back), 5 a handshake message as given, 6 an alert, 7 the
// content sent as it is, unsealed; its top bit: the record is changed.
#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/ssl.hpp>
// clang-format on

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "corvane/relay/tls_records.h"
#include "corvane/relay/tls_stream.h"
#include "piece_stream.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// The input front to back; past its end every byte is zero.
class cursor {
public:
    explicit cursor(std::span<const std::uint8_t> in) : in_(in) {}
    [[nodiscard]] bool done() const { return at_ >= in_.size(); }
    std::uint8_t byte() { return done() ? 0 : in_[at_++]; }
    std::span<const std::uint8_t> take(std::size_t n) {
        auto out = in_.subspan(at_, std::min(n, in_.size() - at_));
        at_ += out.size();
        return out;
    }

private:
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
};

struct suite {
    const EVP_CIPHER* aead;
    const EVP_MD* hash;
};

suite suiteOf(std::uint8_t b) {
    switch (b % 3) {
        case 0: return {EVP_aes_128_gcm(), EVP_sha256()};
        case 1: return {EVP_aes_256_gcm(), EVP_sha384()};
        default: return {EVP_chacha20_poly1305(), EVP_sha256()};
    }
}

corvane::tlsSecret fixedSecret(const EVP_MD* hash, std::uint8_t fill) {
    corvane::tlsSecret s;
    s.size = static_cast<std::size_t>(EVP_MD_get_size(hash));
    std::fill_n(s.bytes.begin(), s.size, fill);
    return s;
}

// What the input makes: the bytes for the wire, the plaintext that must arrive (that of the
// application data before the first record that is changed or not plain data), and all the
// application data sealed.
struct wire {
    bytes sent;
    bytes expected;
    std::size_t sealedData = 0;
    bool clean = true;  // every record so far is unchanged application data or a key update
};

wire build(cursor& in, corvane::tlsDirection& sealer) {
    wire w;
    bytes record;
    while (!in.done()) {
        const std::uint8_t kind = in.byte();
        auto content = in.take(in.byte());
        const int what = kind & 7;
        const bool changed = (kind & 0x80) != 0;
        if (what == 7) {
            w.sent.insert(w.sent.end(), content.begin(), content.end());
            w.clean = false;
            continue;
        }
        std::uint8_t type = what < 4 ? corvane::tlsApplicationData : what == 6 ? corvane::tlsAlert : corvane::tlsHandshake;
        std::array<std::uint8_t, 5> keyUpdate{24, 0, 0, 1, 0};
        if (what == 4) {
            keyUpdate[4] = content.empty() ? 0 : content[0] & 1;
            content = keyUpdate;
        }
        record.resize(content.size() + corvane::tlsSealOverhead);
        auto size = sealer.seal(type, content, record.data());
        if (!size) std::abort();
        record.resize(*size);
        if (changed) {
            const std::size_t at = (in.byte() | static_cast<std::size_t>(in.byte()) << 8) % record.size();
            const std::uint8_t mask = in.byte();
            record[at] ^= mask;
            w.clean &= mask == 0;
        }
        w.sent.insert(w.sent.end(), record.begin(), record.end());
        if (type == corvane::tlsApplicationData) {
            w.sealedData += content.size();
            if (w.clean) w.expected.insert(w.expected.end(), content.begin(), content.end());
        } else {
            w.clean &= what == 4;
        }
        if (what == 4 && !sealer.update()) std::abort();
    }
    return w;
}

// One loopback connection per input, from a listener kept for the whole run.
struct loopback {
    asio::io_context io;
    asio::ip::tcp::acceptor listener{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ssl::context settings{asio::ssl::context::tls_server};
};

loopback& shared() {
    static loopback l;
    return l;
}

// libFuzzer's timer signals interrupt blocking calls, so each of these goes on after one.
void connectPeer(loopback& l, asio::ip::tcp::socket& peer) {
    asio::error_code ec;
    peer.connect(l.listener.local_endpoint(), ec);
    while (ec == asio::error::interrupted) {  // the connection is still under way
        ec = {};
        peer.wait(asio::socket_base::wait_write, ec);
    }
    if (ec) std::abort();
}

asio::ip::tcp::socket acceptOne(loopback& l) {
    asio::error_code ec;
    do {
        ec = {};
        auto s = l.listener.accept(ec);
        if (!ec) return s;
    } while (ec == asio::error::interrupted);
    std::abort();
}

// Until the stream's socket has something (or an interruption: the caller reads and comes back).
void waitReadable(corvane::tlsStream& stream) {
    asio::error_code ec;
    stream.next_layer().wait(asio::socket_base::wait_read, ec);
}

// Reads what the stream has now into `got`; the error that stopped it.
asio::error_code readAvailable(corvane::tlsStream& stream, std::span<std::uint8_t> buffer, bytes& got) {
    for (;;) {
        asio::error_code ec;
        auto n = stream.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) return ec;
    }
}

// Whatever the stream sent back (answers to key updates), thrown away so it never fills the socket.
void drain(asio::ip::tcp::socket& s) {
    std::array<std::uint8_t, 4096> sink;
    asio::error_code ec;
    while (s.read_some(asio::buffer(sink), ec) > 0) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cursor in({data, size});
    const suite cipher = suiteOf(in.byte());
    bytes buffer(1 + (static_cast<std::size_t>(in.byte()) << 6));
    fuzzing::pieceSizes pieces(in.byte(), 256);

    const auto readSecret = fixedSecret(cipher.hash, 0x5c);
    auto sealer = corvane::tlsDirection::make(cipher.aead, cipher.hash, readSecret, true);
    corvane::tlsRecords records{corvane::tlsDirection::make(cipher.aead, cipher.hash, readSecret, false),
                                corvane::tlsDirection::make(cipher.aead, cipher.hash, fixedSecret(cipher.hash, 0xa3), true)};
    if (!sealer || !records.in || !records.out) std::abort();
    const wire w = build(in, *sealer);

    auto& l = shared();
    asio::ip::tcp::socket peer(l.io);
    connectPeer(l, peer);
    peer.non_blocking(true);
    // Closed with a reset, so a long run leaves no connections waiting out their close.
    peer.set_option(asio::socket_base::linger(true, 0));
    corvane::tlsStream stream(acceptOne(l), l.settings);
    stream.useRecords(std::move(records));

    bytes got;
    asio::error_code ec;
    for (std::size_t at = 0; at < w.sent.size();) {
        asio::error_code wec;
        at += peer.write_some(asio::buffer(w.sent.data() + at, pieces.next(w.sent.size() - at)), wec);
        if (wec && wec != asio::error::would_block) break;
        ec = readAvailable(stream, buffer, got);
        drain(peer);
        if (ec != asio::error::would_block) break;
        if (wec) waitReadable(stream);
    }
    // The rest, up to the end the peer's close makes.
    peer.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    while ((ec = readAvailable(stream, buffer, got)) == asio::error::would_block) {
        drain(peer);
        waitReadable(stream);
    }

    peer.close();

    if (got.size() > w.sealedData) std::abort();
    if (got.size() < w.expected.size() || !std::equal(w.expected.begin(), w.expected.end(), got.begin())) std::abort();
    if (w.clean && (got.size() != w.expected.size() || ec != asio::error::eof)) std::abort();
    return 0;
}
