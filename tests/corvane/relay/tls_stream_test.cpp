// Our TLS stream against itself and against Asio's own TLS stream over real loopback sockets with
// small buffers: bulk both ways at once (with our records and with OpenSSL's), write_some's queued
// records, a peer's key update, records arriving in any pieces, the ends of a stream, and a handshake
// that runs on a worker and is cancelled.
#include <gtest/gtest.h>

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
// clang-format on

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/relay/tls_stream.h"
#include "testing/loop.h"
#include "testing/test_certs.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using asioStream = asio::ssl::stream<asio::ip::tcp::socket>;

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
    return v;
}

class tlsStreamTest : public ::testing::Test {
protected:
    tlsStreamTest() : server_(asio::ssl::context::tlsv13_server), client_(asio::ssl::context::tlsv13_client) {
        auto pair = certs_.leaf("peer", "IP:127.0.0.1", 1);
        server_.use_certificate_chain_file(pair.cert);
        server_.use_private_key_file(pair.key, asio::ssl::context::pem);
        client_.load_verify_file(certs_.caFile());
        client_.set_verify_mode(asio::ssl::verify_peer);
        SSL_CTX_set_num_tickets(server_.native_handle(), 0);  // as the relay: clients that never read close cleanly
    }

    // A connected loopback pair with small kernel buffers, so writes fill them and must wait.
    std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connectedPair() {
        asio::ip::tcp::acceptor ln(io_, {asio::ip::address_v4::loopback(), 0});
        ln.set_option(asio::socket_base::receive_buffer_size(8192));  // accepted sockets inherit it
        asio::ip::tcp::socket a(io_), b(io_);
        a.open(asio::ip::tcp::v4());
        a.set_option(asio::socket_base::receive_buffer_size(8192));
        a.connect(ln.local_endpoint());
        ln.accept(b);
        for (auto* s : {&a, &b}) s->set_option(asio::socket_base::send_buffer_size(8192));
        return {std::move(a), std::move(b)};
    }

    template <class Pred>
    bool runUntil(Pred done) {
        return ::runUntil(io_, done);
    }

    template <class Stream>
    void handshake(Stream& s, asio::ssl::stream_base::handshake_type role, std::optional<asio::error_code>& out) {
        s.async_handshake(role, [&out](asio::error_code ec) { out = ec; });
    }
    template <class Client>
    void handshake(tlsStream& server, Client& c) {
        std::optional<asio::error_code> done;
        handshake(server, asio::ssl::stream_base::server, done);
        ASSERT_TRUE(runUntil([&] {
            SSL_do_handshake(c.ssl.get());
            c.send(c.output());
            c.receive();
            return done.has_value() && SSL_is_init_finished(c.ssl.get());
        }));
        ASSERT_FALSE(*done) << done->message();
    }

    // Writes `out` whole and reads `expect.size()` bytes into `in`, both at once; `done` counts both.
    template <class Stream>
    void exchange(Stream& s, const std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& in, int& done) {
        asio::async_write(s, asio::buffer(out), [&done](asio::error_code ec, std::size_t) {
            EXPECT_FALSE(ec) << ec.message();
            ++done;
        });
        asio::async_read(s, asio::buffer(in), [&done](asio::error_code ec, std::size_t) {
            EXPECT_FALSE(ec) << ec.message();
            ++done;
        });
    }

    asio::io_context io_;
    testing_support::testCerts certs_;
    asio::ssl::context server_, client_;
};

// Both kinds of stream on either side; each side writes and reads 2 MiB at the same time.
TEST_F(tlsStreamTest, BulkBothWaysAtOnceWithEitherPeer) {
    const char* names[] = {"ours to ours", "ours as client", "ours as server", "ours to ours, records kept by OpenSSL"};
    for (int variant = 0; variant < 4; ++variant) {
        SCOPED_TRACE(names[variant]);
        if (variant == 3) {
            // Settings that log keys elsewhere leave the records to OpenSSL.
            for (auto* c : {&server_, &client_}) SSL_CTX_set_keylog_callback(c->native_handle(), [](const SSL*, const char*) {});
        }
        auto [a, b] = connectedPair();
        const auto up = pattern(2 << 20, 1), down = pattern(2 << 20, 2);
        std::vector<std::uint8_t> gotUp(up.size()), gotDown(down.size());
        std::optional<asio::error_code> ha, hb;
        int done = 0;
        auto run = [&](auto& client, auto& server) {
            handshake(client, asio::ssl::stream_base::client, ha);
            handshake(server, asio::ssl::stream_base::server, hb);
            ASSERT_TRUE(runUntil([&] { return ha && hb; }));
            ASSERT_FALSE(*ha) << ha->message();
            ASSERT_FALSE(*hb) << hb->message();
            exchange(client, up, gotDown, done);
            exchange(server, down, gotUp, done);
            ASSERT_TRUE(runUntil([&] { return done == 4; }));
            EXPECT_TRUE(gotUp == up);
            EXPECT_TRUE(gotDown == down);
        };
        if (variant == 0 || variant == 3) {
            tlsStream client(std::move(a), client_), server(std::move(b), server_);
            run(client, server);
        } else if (variant == 1) {
            tlsStream client(std::move(a), client_);
            asioStream server(std::move(b), server_);
            run(client, server);
        } else {
            asioStream client(std::move(a), client_);
            tlsStream server(std::move(b), server_);
            run(client, server);
        }
    }
}

TEST_F(tlsStreamTest, WriteSomeKeepsSealedRecordsUntilTheSocketTakesThem) {
    auto [a, b] = connectedPair();
    tlsStream client(std::move(a), client_), server(std::move(b), server_);
    std::optional<asio::error_code> ha, hb;
    handshake(client, asio::ssl::stream_base::client, ha);
    handshake(server, asio::ssl::stream_base::server, hb);
    ASSERT_TRUE(runUntil([&] { return ha && hb; }));

    // Nobody reads the server: the client's socket fills, and a write takes its bytes anyway while
    // saying that its records still wait; then it takes nothing more.
    const auto data = pattern(tlsStream::writeChunk, 3);
    std::size_t taken = 0;
    bool takenButQueued = false, refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        asio::error_code ec;
        auto n = client.write_some(asio::buffer(data), ec);
        taken += n;
        ASSERT_TRUE(!ec || ec == asio::error::would_block) << ec.message();
        takenButQueued |= ec && n > 0;
        refused = ec && n == 0;
    }
    EXPECT_TRUE(takenButQueued);
    EXPECT_TRUE(refused);

    std::optional<asio::error_code> flushed;
    client.async_wait(tlsStream::wait_write, [&](asio::error_code e) { flushed = e; });
    runFor(io_, 50ms);
    EXPECT_FALSE(flushed);  // still full
    std::vector<std::uint8_t> got(taken);
    bool read = false;
    asio::async_read(server, asio::buffer(got), [&](asio::error_code e, std::size_t) {
        EXPECT_FALSE(e) << e.message();
        read = true;
    });
    ASSERT_TRUE(runUntil([&] { return flushed && read; }));
    EXPECT_FALSE(*flushed);
    for (std::size_t at = 0; at < taken; at += data.size()) {
        auto n = std::min(data.size(), taken - at);
        ASSERT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), got.begin() + static_cast<std::ptrdiff_t>(at)));
    }
    // Nothing waits now: the readiness for writing is there at once.
    flushed.reset();
    client.async_wait(tlsStream::wait_write, [&](asio::error_code e) { flushed = e; });
    ASSERT_TRUE(runUntil([&] { return flushed.has_value(); }));
}

TEST_F(tlsStreamTest, APeersKeyUpdateIsAnsweredWhileReading) {
    auto [a, b] = connectedPair();
    asioStream client(std::move(a), client_);
    tlsStream server(std::move(b), server_);
    std::optional<asio::error_code> ha, hb;
    handshake(client, asio::ssl::stream_base::client, ha);
    handshake(server, asio::ssl::stream_base::server, hb);
    ASSERT_TRUE(runUntil([&] { return ha && hb; }));
    // The client asks the server to update its keys too; the server's answer is sealed while it
    // reads and must reach the client before the server's next records, or they would not open.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(SSL_key_update(client.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
        const auto ping = pattern(1000, static_cast<unsigned>(round)), pong = pattern(3000, static_cast<unsigned>(round) + 7);
        std::vector<std::uint8_t> gotPing(ping.size()), gotPong(pong.size());
        int done = 0;
        exchange(client, ping, gotPong, done);
        exchange(server, pong, gotPing, done);
        ASSERT_TRUE(runUntil([&] { return done == 4; }));
        EXPECT_TRUE(gotPing == ping);
        EXPECT_TRUE(gotPong == pong);
    }
}

// A client sealing into memory, so the test decides how its bytes reach our server.
struct memoryClient {
    memoryClient(asio::ssl::context& settings, asio::ip::tcp::socket& socket, asio::io_context& io)
        : ssl(SSL_new(settings.native_handle()), &SSL_free), socket(socket), io(io) {
        SSL_set_bio(ssl.get(), toClient, fromClient);
        SSL_set_connect_state(ssl.get());
        socket.non_blocking(true);
    }
    // What the client has sealed since last asked.
    std::vector<std::uint8_t> output() {
        std::vector<std::uint8_t> wire(static_cast<std::size_t>(BIO_ctrl_pending(fromClient)));
        if (!wire.empty()) BIO_read(fromClient, wire.data(), static_cast<int>(wire.size()));
        return wire;
    }
    void send(std::span<const std::uint8_t> bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            asio::error_code ec;
            at += socket.write_some(asio::buffer(bytes.data() + at, bytes.size() - at), ec);
            if (ec == asio::error::would_block) io.run_one_for(std::chrono::milliseconds(1));
        }
    }
    // Hands what the server sent to the client's side.
    void receive() {
        std::array<std::uint8_t, 4096> buf;
        asio::error_code ec;
        for (std::size_t n; (n = socket.read_some(asio::buffer(buf), ec)) > 0;)
            BIO_write(toClient, buf.data(), static_cast<int>(n));
    }

    std::unique_ptr<SSL, decltype(&SSL_free)> ssl;
    BIO* toClient = BIO_new(BIO_s_mem());
    BIO* fromClient = BIO_new(BIO_s_mem());
    asio::ip::tcp::socket& socket;
    asio::io_context& io;
};

// A client sealing into memory, so the test decides how its bytes reach our server: one byte per send,
// which splits every record at every offset, read through buffers smaller and larger than a record,
// with a key update on the way; then a record that does not authenticate.
TEST_F(tlsStreamTest, RecordsArrivingInAnyPiecesAndReadInAnySizes) {
    auto [a, b] = connectedPair();
    tlsStream server(std::move(b), server_);
    memoryClient c(client_, a, io_);
    ASSERT_NO_FATAL_FAILURE(handshake(server, c));
    auto* client = c.ssl.get();
    auto clientOutput = [&] { return c.output(); };
    auto send = [&](std::span<const std::uint8_t> bytes) { c.send(bytes); };
    // Three full records and a short one, a key update, then records of 1, 100 and 5000 bytes.
    const auto data = pattern(3 * 16384 + 1000 + 1 + 100 + 5000, 9);
    std::size_t sizes[] = {3 * 16384 + 1000, 0, 1, 100, 5000};
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        if (n == 0) {
            ASSERT_EQ(SSL_key_update(client, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
            continue;
        }
        ASSERT_EQ(SSL_write(client, data.data() + at, static_cast<int>(n)), static_cast<int>(n));
        at += n;
    }
    const auto wire = clientOutput();
    std::vector<std::uint8_t> got;
    const std::size_t readSizes[] = {1, 7, 1000, 16 * 1024 + 3, 40000};
    std::size_t reads = 0;
    auto readWhatCame = [&] {
        for (;;) {
            std::vector<std::uint8_t> buf(readSizes[reads++ % std::size(readSizes)]);
            asio::error_code ec;
            auto n = server.read_some(asio::buffer(buf), ec);
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (ec) return ec;
        }
    };
    for (std::uint8_t byte : wire) {
        send(std::span(&byte, 1));
        ASSERT_EQ(readWhatCame(), asio::error::would_block);
    }
    ASSERT_TRUE(runUntil([&] { return readWhatCame() != asio::error::would_block || got.size() >= data.size(); }));
    EXPECT_TRUE(got == data);

    // One bit changed in the tag: the stream fails rather than giving the record's bytes.
    const std::uint8_t last[] = {42};
    ASSERT_EQ(SSL_write(client, last, 1), 1);
    auto bad = clientOutput();
    bad.back() ^= 1;
    send(bad);
    asio::error_code end;
    ASSERT_TRUE(runUntil([&] { return (end = readWhatCame()) != asio::error::would_block; }));
    EXPECT_NE(end, asio::error::eof);
    EXPECT_EQ(got.size(), data.size());
}

// A client that asks for key updates again and again and reads nothing gets one answer, not one per
// request: the answers would otherwise pile up in the stream without bound.
TEST_F(tlsStreamTest, KeyUpdatesAskedForWhileWeSendNothingAreAnsweredOnce) {
    auto [a, b] = connectedPair();
    tlsStream server(std::move(b), server_);
    memoryClient c(client_, a, io_);
    ASSERT_NO_FATAL_FAILURE(handshake(server, c));
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(SSL_key_update(c.ssl.get(), SSL_KEY_UPDATE_REQUESTED), 1);
        ASSERT_EQ(SSL_do_handshake(c.ssl.get()), 1);
    }
    const std::uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(SSL_write(c.ssl.get(), hello, 2), 2);
    const auto wire = c.output();
    std::size_t sent = 0;
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(runUntil([&] {
        asio::error_code ec;
        sent += a.write_some(asio::buffer(wire.data() + sent, wire.size() - sent), ec);  // as far as buffers take it
        std::array<std::uint8_t, 64> buf;
        auto n = server.read_some(asio::buffer(buf), ec);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        return got.size() == 2 || (ec && ec != asio::error::would_block);
    }));
    EXPECT_EQ(got, std::vector<std::uint8_t>(hello, hello + 2));
    EXPECT_LE(server.unsent(), 64u) << "one sealed key update at most";
    // The answer keeps both directions working: our next records open at the client.
    const auto reply = pattern(5000, 3);
    asio::error_code ec;
    ASSERT_EQ(server.write_some(asio::buffer(reply), ec), reply.size());
    std::vector<std::uint8_t> back(reply.size());
    std::size_t have = 0;
    ASSERT_TRUE(runUntil([&] {
        c.receive();
        int n = SSL_read(c.ssl.get(), back.data() + have, static_cast<int>(back.size() - have));
        if (n > 0) have += static_cast<std::size_t>(n);
        return have == back.size();
    }));
    EXPECT_TRUE(back == reply);
}

TEST_F(tlsStreamTest, EndsOfAStream) {
    struct row {
        const char* name;
        bool closeNotify;
    } rows[] = {{"socket closed", false}, {"close_notify", true}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A client whose records OpenSSL keeps, so that SSL_shutdown can seal its close_notify; the
        // server's records are ours.
        if (r.closeNotify) SSL_CTX_set_keylog_callback(client_.native_handle(), [](const SSL*, const char*) {});
        auto [a, b] = connectedPair();
        tlsStream client(std::move(a), client_), server(std::move(b), server_);
        std::optional<asio::error_code> ha, hb;
        handshake(client, asio::ssl::stream_base::client, ha);
        handshake(server, asio::ssl::stream_base::server, hb);
        ASSERT_TRUE(runUntil([&] { return ha && hb; }));
        std::string words = "last words";
        asio::error_code ec;
        EXPECT_EQ(client.write_some(asio::buffer(words), ec), words.size());
        if (r.closeNotify) {
            ASSERT_EQ(SSL_shutdown(client.native_handle()), 0);  // sealed, not yet answered
            std::optional<asio::error_code> sent;
            client.async_wait(tlsStream::wait_write, [&](asio::error_code e) { sent = e; });
            ASSERT_TRUE(runUntil([&] { return sent.has_value(); }));
        }
        client.next_layer().close();
        std::array<char, 64> buf;
        std::optional<asio::error_code> end;
        std::size_t n = 0;
        asio::async_read(server, asio::buffer(buf), [&](asio::error_code ec, std::size_t got) {
            end = ec;
            n = got;
        });
        ASSERT_TRUE(runUntil([&] { return end.has_value(); }));
        EXPECT_EQ(*end, asio::error::eof);
        EXPECT_EQ(std::string(buf.data(), n), "last words");
        EXPECT_EQ(server.read_some(asio::buffer(buf), ec), 0u);
        EXPECT_EQ(ec, asio::error::eof);
    }
}

TEST_F(tlsStreamTest, HandshakeOnAWorkerAndItsCancellation) {
    asio::thread_pool worker(1);
    {
        auto [a, b] = connectedPair();
        tlsStream client(std::move(a), client_), server(std::move(b), server_);
        std::optional<asio::error_code> ha, hb;
        handshake(client, asio::ssl::stream_base::client, ha);
        server.async_handshake(asio::ssl::stream_base::server, worker.get_executor(), [&](asio::error_code ec) { hb = ec; });
        ASSERT_TRUE(runUntil([&] { return ha && hb; }));
        EXPECT_FALSE(*ha) << ha->message();
        EXPECT_FALSE(*hb) << hb->message();
    }
    for (bool onWorker : {false, true}) {
        SCOPED_TRACE(onWorker ? "on a worker" : "here");
        auto [a, b] = connectedPair();  // the client never says a word
        tlsStream server(std::move(b), server_);
        asio::cancellation_signal cancel;
        std::optional<asio::error_code> hb;
        auto handler = asio::bind_cancellation_slot(cancel.slot(), [&](asio::error_code ec) { hb = ec; });
        if (onWorker) {
            server.async_handshake(asio::ssl::stream_base::server, worker.get_executor(), std::move(handler));
        } else {
            server.async_handshake(asio::ssl::stream_base::server, std::move(handler));
        }
        runFor(io_, 20ms);
        EXPECT_FALSE(hb);
        cancel.emit(asio::cancellation_type::terminal);
        ASSERT_TRUE(runUntil([&] { return hb.has_value(); }));
        EXPECT_EQ(*hb, asio::error::operation_aborted);
    }
}

}  // namespace
}  // namespace corvane
