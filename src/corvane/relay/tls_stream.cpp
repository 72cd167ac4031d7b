// tlsStream: OpenSSL runs the handshake, reading the socket through a BIO of ours; from then on the
// records are ours (tlsRecords): opened from one large receive buffer straight into the reader's
// buffer, sealed straight from the writer's bytes into a queue that leaves in as few sends as the
// socket allows. A suite we do not protect ourselves stays with OpenSSL's record layer.
#include "corvane/relay/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "corvane/relay/tls_records.h"

namespace corvane {

namespace {

// The receive buffer (ours, or OpenSSL's read-ahead when it keeps the records): several records per
// receive call, released whenever it runs empty.
constexpr std::size_t readBufferSize = 64 * 1024;
static_assert(readBufferSize >= tlsHeaderSize + tlsMaxBody);
// A post-handshake message longer than this is refused (key updates are 5 bytes, tickets a few hundred).
constexpr std::size_t maxHandshakeMessage = 16 * 1024;
// Records that OpenSSL seals on its own while reading (answers to a peer's key updates) may wait
// for the socket up to this much; a peer that makes more while not reading breaks its stream.
constexpr std::size_t maxRepliesQueued = 256 * 1024;

bool wouldBlock(const asio::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

asio::error_code tlsError(int reason) {
    return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

// Grows without zeroing: sealing writes every byte it adds.
template <class T>
struct uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninitialised<U>;
    };
    uninitialised() = default;
    template <class U>
    uninitialised(const uninitialised<U>&) {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using byteQueue = std::vector<std::uint8_t, uninitialised<std::uint8_t>>;

// Queue buffers shared by the streams of one thread: a stream holds one only while it has records
// to send, so idle streams keep none and busy ones do not allocate per write.
class queuePool {
public:
    static byteQueue take() {
        auto& free = list();
        if (free.empty()) return {};
        auto b = std::move(free.back());
        free.pop_back();
        return b;
    }
    static void give(byteQueue& b) {
        b.clear();
        auto& free = list();
        if (free.size() < keep && b.capacity() > 0) free.push_back(std::move(b));
        b = {};
    }

private:
    static constexpr std::size_t keep = 16;
    static std::vector<byteQueue>& list() {
        thread_local std::vector<byteQueue> free;
        return free;
    }
};

// Receive buffers for our own records, shared the same way.
class receivePool {
public:
    using buffer = std::unique_ptr<std::uint8_t[]>;
    static buffer take() {
        auto& free = list();
        if (free.empty()) return buffer(new std::uint8_t[readBufferSize]);
        auto b = std::move(free.back());
        free.pop_back();
        return b;
    }
    static void give(buffer b) {
        auto& free = list();
        if (free.size() < keep) free.push_back(std::move(b));
    }

private:
    static constexpr std::size_t keep = 16;
    static std::vector<buffer>& list() {
        thread_local std::vector<buffer> free;
        return free;
    }
};

int streamIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

struct tlsStream::state {
    state(socketType s, asio::ssl::context& settings) : socket(std::move(s)), ssl(SSL_new(settings.native_handle())) {
        if (!ssl) throw std::bad_alloc();
        SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
        // No read-ahead during the handshake: OpenSSL must not take bytes beyond its last record,
        // which would be ours to open (it is turned on after it when OpenSSL keeps the records).
        SSL_set_default_read_buffer_len(ssl, readBufferSize);
        // The traffic secrets come from the settings' key log; settings that log keys elsewhere
        // leave the records with OpenSSL.
        SSL_CTX* ctx = settings.native_handle();
        // The first stream on these settings sets the callback before any of their handshakes runs
        // (only streams run them); later streams, on any thread, only read it.
        if (!SSL_CTX_get_keylog_callback(ctx)) SSL_CTX_set_keylog_callback(ctx, &state::keyLog);
        secretsLogged = SSL_CTX_get_keylog_callback(ctx) == &state::keyLog &&
                        SSL_set_ex_data(ssl, streamIndex(), this) == 1;
        BIO* bio = BIO_new(bioMethod());
        if (!bio) {
            SSL_free(ssl);
            throw std::bad_alloc();
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl, bio, bio);
    }
    ~state() {
        SSL_free(ssl);
        if (in) receivePool::give(std::move(in));
    }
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

    static void keyLog(const SSL* ssl, const char* line) {
        auto* s = static_cast<state*>(SSL_get_ex_data(ssl, streamIndex()));
        if (!s) return;
        if (auto c = secretFromKeyLog(line, "CLIENT_TRAFFIC_SECRET_0")) s->clientSecret = *c;
        if (auto c = secretFromKeyLog(line, "SERVER_TRAFFIC_SECRET_0")) s->serverSecret = *c;
    }

    // The handshake is over: our records from here on when the suite allows, else OpenSSL's.
    void startRecords() {
        bool server = SSL_is_server(ssl) == 1;
        // OpenSSL must hold no input, and (on a server) have sealed no ticket under the new keys.
        if (secretsLogged && SSL_version(ssl) == TLS1_3_VERSION && !SSL_has_pending(ssl) &&
            (!server || SSL_get_num_tickets(ssl) == 0)) {
            records = tlsRecords::make(SSL_get_current_cipher(ssl), server ? clientSecret : serverSecret,
                                       server ? serverSecret : clientSecret);
        }
        clientSecret = serverSecret = {};
        if (!records) SSL_set_read_ahead(ssl, 1);
    }

    void failRead(asio::error_code ec) {
        if (!readError) readError = ec;
    }

    // The length of the whole record at the front of the input, 0 when it has not all arrived.
    std::size_t wholeRecord() {
        std::size_t have = inEnd - inBegin;
        if (have < tlsHeaderSize) return 0;
        const std::uint8_t* head = in.get() + inBegin;
        std::size_t body = static_cast<std::size_t>(head[3]) << 8 | head[4];
        if (head[0] != tlsApplicationData) {
            failRead(tlsError(SSL_R_UNEXPECTED_RECORD));
            return 0;
        }
        if (body > tlsMaxBody) {
            failRead(tlsError(SSL_R_ENCRYPTED_LENGTH_TOO_LONG));
            return 0;
        }
        return have >= tlsHeaderSize + body ? tlsHeaderSize + body : 0;
    }

    // One receive call into the input, after what is left of a record; false when nothing came.
    bool receive() {
        if (!in) in = receivePool::take();
        if (inBegin > 0) {
            std::memmove(in.get(), in.get() + inBegin, inEnd - inBegin);
            inEnd -= inBegin;
            inBegin = 0;
        }
        asio::error_code ec;
        inEnd += socket.read_some(asio::buffer(in.get() + inEnd, readBufferSize - inEnd), ec);
        if (!ec) return true;
        if (wouldBlock(ec)) {
            needSocket = true;
        } else {
            failRead(ec);
        }
        return false;
    }

    // Opens the whole record of `size` bytes at the front of the input: into `room` when it fits
    // there, else in place, where its plaintext waits for the next reads. Adds what went into `room`
    // to `got`.
    void openRecord(std::size_t size, std::span<std::uint8_t> room, std::size_t& got) {
        std::uint8_t* record = in.get() + inBegin;
        std::span<const std::uint8_t> body(record + tlsHeaderSize, size - tlsHeaderSize);
        bool direct = body.size() <= room.size() + tlsTagSize;
        std::uint8_t* to = direct ? room.data() : record + tlsHeaderSize;
        auto inner = records->in->open(std::span<const std::uint8_t, tlsHeaderSize>(record, tlsHeaderSize), body, to);
        inBegin += size;
        if (!inner) return failRead(tlsError(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));
        // The content type is the last byte that is not zero; the zeros after it are padding.
        std::size_t n = *inner;
        while (n > 0 && to[n - 1] == 0) --n;
        if (n == 0) return failRead(tlsError(SSL_R_UNEXPECTED_MESSAGE));
        std::uint8_t type = to[--n];
        std::span<const std::uint8_t> content(to, n);
        if (type == tlsApplicationData) {
            if (!handshakeBytes.empty()) return failRead(tlsError(SSL_R_UNEXPECTED_RECORD));
            if (direct) {
                got += n;
            } else {
                plainAt = static_cast<std::size_t>(to - in.get());
                plainEnd = plainAt + n;
            }
            return;
        }
        if (type == tlsHandshake) return handshakeMessages(content);
        if (type == tlsAlert) return alert(content);
        failRead(tlsError(SSL_R_UNEXPECTED_RECORD));
    }

    // Messages after the handshake: key updates are followed (and answered when asked), tickets
    // (to a client) ignored, anything else ends the stream.
    void handshakeMessages(std::span<const std::uint8_t> bytes) {
        handshakeBytes.insert(handshakeBytes.end(), bytes.begin(), bytes.end());
        while (handshakeBytes.size() >= 4 && !readError) {
            const std::uint8_t* m = handshakeBytes.data();
            std::size_t length = static_cast<std::size_t>(m[1]) << 16 | static_cast<std::size_t>(m[2]) << 8 | m[3];
            if (length > maxHandshakeMessage) return failRead(tlsError(SSL_R_EXCESSIVE_MESSAGE_SIZE));
            if (handshakeBytes.size() < 4 + length) return;
            constexpr std::uint8_t newSessionTicket = 4, keyUpdate = 24;
            if (m[0] == keyUpdate) {
                if (length != 1 || m[4] > 1) return failRead(tlsError(SSL_R_BAD_KEY_UPDATE));
                bool answer = m[4] == 1;
                if (!records->in->update()) return failRead(tlsError(SSL_R_BAD_KEY_UPDATE));
                // Requests that come while we send nothing share one answer, as the protocol allows:
                // answering each would pile sealed records up for a peer that never reads.
                if (answer && !writeError && !keyUpdateAnswered) answerKeyUpdate();
            } else if (m[0] != newSessionTicket || SSL_is_server(ssl) == 1) {
                return failRead(tlsError(SSL_R_UNEXPECTED_MESSAGE));
            }
            handshakeBytes.erase(handshakeBytes.begin(), handshakeBytes.begin() + static_cast<std::ptrdiff_t>(4 + length));
        }
        if (handshakeBytes.empty()) handshakeBytes = {};
    }

    // Our key update, not asking for another: sealed under the old key, then the new one seals.
    void answerKeyUpdate() {
        const std::uint8_t message[] = {24, 0, 0, 1, 0};
        if (!seal(tlsHandshake, message) || !records->out->update()) writeError = tlsError(SSL_R_BAD_KEY_UPDATE);
        keyUpdateAnswered = true;
    }

    // close_notify ends the stream as the socket's end does; any other alert is an error.
    void alert(std::span<const std::uint8_t> content) {
        if (content.size() != 2) return failRead(tlsError(SSL_R_BAD_LENGTH));
        if (content[1] == SSL_AD_CLOSE_NOTIFY) return failRead(asio::error::eof);
        failRead(tlsError(SSL_AD_REASON_OFFSET + content[1]));
    }

    // Seals `plain` into records of up to 16 KiB at the end of the queue; false when the cipher failed.
    bool seal(std::uint8_t type, std::span<const std::uint8_t> plain) {
        if (type == tlsApplicationData) keyUpdateAnswered = false;
        if (out.capacity() == 0) out = queuePool::take();
        std::size_t count = (plain.size() + tlsMaxPlain - 1) / tlsMaxPlain;
        std::size_t at = out.size();
        out.resize(at + plain.size() + std::max<std::size_t>(count, 1) * tlsSealOverhead);
        do {
            auto piece = plain.first(std::min(plain.size(), tlsMaxPlain));
            auto n = records->out->seal(type, piece, out.data() + at);
            if (!n) {
                out.resize(at);
                return false;
            }
            at += *n;
            plain = plain.subspan(piece.size());
        } while (!plain.empty());
        out.resize(at);
        return true;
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
    bool secretsLogged = false;
    tlsSecret clientSecret, serverSecret;  // from the key log, until the records start
    std::optional<tlsRecords> records;     // ours once the handshake is over, unless OpenSSL keeps them
    receivePool::buffer in;                // received records from inBegin to inEnd
    std::size_t inBegin = 0, inEnd = 0;
    std::size_t plainAt = 0, plainEnd = 0;    // a record's plaintext opened in place, not yet read
    std::vector<std::uint8_t> handshakeBytes;  // a post-handshake message that has not all arrived
    bool keyUpdateAnswered = false;            // since our last application data
    byteQueue out;  // sealed records not yet sent, from outAt on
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

std::size_t tlsStream::unsent() const { return state_->out.size() - state_->outAt; }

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
    std::size_t got = s.records ? readRecords({out, b.size()}) : 0;
    while (!s.records && got < b.size()) {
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

std::size_t tlsStream::readRecords(std::span<std::uint8_t> into) {
    auto& s = *state_;
    std::size_t got = 0;
    bool received = false;
    while (got < into.size() && !s.readError) {
        if (s.plainAt < s.plainEnd) {
            std::size_t n = std::min(into.size() - got, s.plainEnd - s.plainAt);
            std::memcpy(into.data() + got, s.in.get() + s.plainAt, n);
            got += n;
            s.plainAt += n;
            continue;
        }
        if (std::size_t size = s.wholeRecord(); size > 0) {
            s.openRecord(size, into.subspan(got), got);
            continue;
        }
        // One receive call per read, and none once something is read: the caller comes back.
        if (s.readError || got > 0) break;
        if (received) {
            s.needSocket = true;  // what came holds no whole record yet
            break;
        }
        received = true;
        if (!s.receive()) break;
    }
    // An idle stream keeps no receive buffer.
    if (s.in && s.inBegin == s.inEnd && s.plainAt == s.plainEnd) {
        receivePool::give(std::move(s.in));
        s.inBegin = s.inEnd = s.plainAt = s.plainEnd = 0;
    }
    return got;
}

void tlsStream::startRecords() { state_->startRecords(); }

void tlsStream::useRecords(tlsRecords records) {
    state_->socket.non_blocking(true);
    state_->records = std::move(records);
}

std::size_t tlsStream::sealAndSend(std::span<const std::uint8_t> plain, asio::error_code& ec) {
    auto& s = *state_;
    ec = {};
    if (s.writeError) {
        ec = s.writeError;
        return 0;
    }
    if (plain.empty()) return 0;
    std::size_t n = plain.size();
    if (s.records) {
        if (!s.seal(tlsApplicationData, plain)) {
            ec = s.writeError = tlsError(ERR_R_INTERNAL_ERROR);
            return 0;
        }
    } else {
        // Room for every record at once, so sealing never moves the queue.
        if (s.out.capacity() == 0) s.out = queuePool::take();
        s.out.reserve(s.out.size() + plain.size() + (plain.size() / tlsMaxPlain + 1) * tlsSealOverhead);
        ERR_clear_error();
        int r = SSL_write_ex(s.ssl, plain.data(), plain.size(), &n);
        if (r != 1) {
            ec = s.writeError = s.errorOf(SSL_get_error(s.ssl, r));
            return 0;
        }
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
