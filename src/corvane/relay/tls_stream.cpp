// tlsStream: OpenSSL reads the socket through a BIO of ours, and what it seals collects in a queue
// that leaves in as few sends as the socket allows.
#include "corvane/relay/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <new>
#include <vector>

namespace corvane {

namespace {

// OpenSSL's read-ahead buffer: several records per receive call, released whenever it runs empty.
constexpr std::size_t readBufferSize = 64 * 1024;
// TLS 1.3 adds at most this much to each record of up to 16 KiB: header, content type, tag.
constexpr std::size_t recordOverhead = 5 + 1 + 16;
constexpr std::size_t recordPlain = 16 * 1024;
// Records that OpenSSL seals on its own while reading (answers to a peer's key updates) may wait
// for the socket up to this much; a peer that makes more while not reading breaks its stream.
constexpr std::size_t maxRepliesQueued = 256 * 1024;

bool wouldBlock(const asio::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Queue buffers shared by the streams of one thread: a stream holds one only while it has records
// to send, so idle streams keep none and busy ones do not allocate per write.
class queuePool {
public:
    static std::vector<std::uint8_t> take() {
        auto& free = list();
        if (free.empty()) return {};
        auto b = std::move(free.back());
        free.pop_back();
        return b;
    }
    static void give(std::vector<std::uint8_t>& b) {
        b.clear();
        auto& free = list();
        if (free.size() < keep && b.capacity() > 0) free.push_back(std::move(b));
        b = {};
    }

private:
    static constexpr std::size_t keep = 16;
    static std::vector<std::vector<std::uint8_t>>& list() {
        thread_local std::vector<std::vector<std::uint8_t>> free;
        return free;
    }
};

}  // namespace

struct tlsStream::state {
    state(socketType s, asio::ssl::context& settings) : socket(std::move(s)), ssl(SSL_new(settings.native_handle())) {
        if (!ssl) throw std::bad_alloc();
        SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
        SSL_set_read_ahead(ssl, 1);
        SSL_set_default_read_buffer_len(ssl, readBufferSize);
        BIO* bio = BIO_new(bioMethod());
        if (!bio) {
            SSL_free(ssl);
            throw std::bad_alloc();
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl, bio, bio);
    }
    ~state() { SSL_free(ssl); }
    state(const state&) = delete;
    state& operator=(const state&) = delete;

    // The error behind a failed SSL call: the socket's when it stopped OpenSSL, eof when the peer
    // closed (with or without close_notify), else OpenSSL's own.
    asio::error_code errorOf(int err) {
        if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
        unsigned long e = ERR_get_error();
        ERR_clear_error();
        if (socketError) return socketError;
        if (eof) return asio::error::eof;
        if (e != 0) return {static_cast<int>(e), asio::error::get_ssl_category()};
        return asio::error::connection_aborted;
    }

    static BIO_METHOD* bioMethod() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
            BIO_meth_set_read_ex(m, &state::bioRead);
            BIO_meth_set_write_ex(m, &state::bioWrite);
            BIO_meth_set_ctrl(m, &state::bioCtrl);
            return m;
        }();
        return method;
    }

    // Straight from the socket into OpenSSL's buffer.
    static int bioRead(BIO* bio, char* data, std::size_t len, std::size_t* got) {
        auto* s = static_cast<state*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        asio::error_code ec;
        *got = s->socket.read_some(asio::buffer(data, len), ec);
        if (!ec) return 1;
        if (wouldBlock(ec)) {
            BIO_set_retry_read(bio);
        } else if (ec == asio::error::eof) {
            s->eof = true;
        } else {
            s->socketError = ec;
        }
        return 0;
    }

    // Sealed records wait in the queue; flushQueued sends them.
    static int bioWrite(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
        auto* s = static_cast<state*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        if (s->out.capacity() == 0) s->out = queuePool::take();
        s->out.insert(s->out.end(), bytes, bytes + len);
        *written = len;
        return 1;
    }

    static long bioCtrl(BIO* bio, int cmd, long, void*) {
        auto* s = static_cast<state*>(BIO_get_data(bio));
        switch (cmd) {
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_EOF:
                return s->eof ? 1 : 0;
            default:
                return 0;
        }
    }

    socketType socket;
    SSL* ssl;
    std::vector<std::uint8_t> out;  // sealed records not yet sent, from outAt on
    std::size_t outAt = 0;
    std::vector<std::uint8_t> staging;  // plaintext gathered from several buffers
    asio::error_code socketError;       // a receive error seen inside OpenSSL
    asio::error_code readError;         // the read side's end, sticky
    asio::error_code writeError;        // the write side's end, sticky
    bool eof = false;
    bool needSocket = false;  // the last read stopped because OpenSSL wants bytes from the socket
    step stepped = step::failed;  // a handshake step's outcome, carried back from another thread
    asio::error_code stepError;
};

tlsStream::tlsStream(socketType socket, asio::ssl::context& settings)
    : state_(std::make_unique<state>(std::move(socket), settings)) {}

tlsStream::tlsStream(const executor_type& executor, asio::ssl::context& settings)
    : tlsStream(socketType(executor), settings) {}

tlsStream::tlsStream(tlsStream&&) noexcept = default;
tlsStream& tlsStream::operator=(tlsStream&&) noexcept = default;
tlsStream::~tlsStream() = default;

SSL* tlsStream::native_handle() { return state_->ssl; }
tlsStream::socketType& tlsStream::next_layer() { return state_->socket; }
const tlsStream::socketType& tlsStream::next_layer() const { return state_->socket; }

void tlsStream::non_blocking(bool on, asio::error_code& ec) {
    if (!on) {
        ec = asio::error::operation_not_supported;
        return;
    }
    state_->socket.non_blocking(true, ec);
}

bool tlsStream::readWantsSocket() const { return state_->needSocket; }

std::size_t tlsStream::read_some(const asio::mutable_buffer& b, asio::error_code& ec) {
    auto& s = *state_;
    ec = {};
    s.needSocket = false;
    if (s.readError) {
        ec = s.readError;
        return 0;
    }
    auto* out = static_cast<std::uint8_t*>(b.data());
    std::size_t got = 0;
    while (got < b.size()) {
        ERR_clear_error();
        std::size_t n = 0;
        int r = SSL_read_ex(s.ssl, out + got, b.size() - got, &n);
        if (r == 1) {
            got += n;
            // Another receive call only when OpenSSL holds nothing more: the caller comes back.
            if (!SSL_has_pending(s.ssl)) break;
            continue;
        }
        int err = SSL_get_error(s.ssl, r);
        if (err == SSL_ERROR_WANT_READ) {
            s.needSocket = true;
        } else {
            s.readError = s.errorOf(err);
        }
        break;
    }
    if (s.outAt < s.out.size()) {  // OpenSSL answered something while reading: send it along
        asio::error_code fec;
        if (!flushQueued(fec) && !fec && s.out.size() - s.outAt > maxRepliesQueued && !s.readError)
            s.readError = asio::error::no_buffer_space;
    }
    if (got > 0) return got;
    ec = s.readError ? s.readError : asio::error::would_block;
    return 0;
}

std::size_t tlsStream::sealAndSend(std::span<const std::uint8_t> plain, asio::error_code& ec) {
    auto& s = *state_;
    ec = {};
    if (s.writeError) {
        ec = s.writeError;
        return 0;
    }
    if (plain.empty()) return 0;
    // Room for every record at once, so sealing never moves the queue.
    if (s.out.capacity() == 0) s.out = queuePool::take();
    s.out.reserve(s.out.size() + plain.size() + (plain.size() / recordPlain + 1) * recordOverhead);
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_write_ex(s.ssl, plain.data(), plain.size(), &n);
    if (r != 1) {
        ec = s.writeError = s.errorOf(SSL_get_error(s.ssl, r));
        return 0;
    }
    if (!flushQueued(ec) && !ec) ec = asio::error::would_block;
    return n;
}

bool tlsStream::flushQueued(asio::error_code& ec) {
    auto& s = *state_;
    ec = {};
    if (s.writeError) {
        ec = s.writeError;
        return false;
    }
    while (s.outAt < s.out.size()) {
        asio::error_code wec;
        s.outAt += s.socket.write_some(asio::buffer(s.out.data() + s.outAt, s.out.size() - s.outAt), wec);
        if (wouldBlock(wec)) return false;
        if (wec) {
            ec = s.writeError = wec;
            return false;
        }
    }
    s.outAt = 0;
    queuePool::give(s.out);
    return true;
}

std::span<std::uint8_t> tlsStream::stage(std::size_t n) {
    state_->staging.resize(n);
    return state_->staging;
}

asio::error_code tlsStream::prepareHandshake(asio::ssl::stream_base::handshake_type role) {
    asio::error_code ec;
    state_->socket.non_blocking(true, ec);
    if (ec) return ec;
    if (role == asio::ssl::stream_base::client) {
        SSL_set_connect_state(state_->ssl);
    } else {
        SSL_set_accept_state(state_->ssl);
    }
    return {};
}

tlsStream::step tlsStream::handshakeStep(asio::error_code& ec) {
    auto& s = *state_;
    ec = {};
    ERR_clear_error();
    int r = SSL_do_handshake(s.ssl);
    if (r == 1) return step::done;
    int err = SSL_get_error(s.ssl, r);
    if (err == SSL_ERROR_WANT_READ) return step::wantRead;
    ec = s.errorOf(err);
    return step::failed;
}

void tlsStream::stepHere() { state_->stepped = handshakeStep(state_->stepError); }

tlsStream::step tlsStream::stepOutcome(asio::error_code& ec) {
    ec = state_->stepError;
    return state_->stepped;
}

}  // namespace corvane
