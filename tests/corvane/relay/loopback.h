// Loopback helpers for relay tests that drive the relay's io_context themselves: a connected TCP
// pair and plain blocking clients; the loop drivers are in testing/loop.h.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <asio.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "corvane/identity/key.h"
#include "corvane/relay/frame.h"
#include "corvane/relay/tracked_conn.h"
#include "testing/loop.h"

namespace corvane::testing {

using bytes = std::vector<std::uint8_t>;

inline key keyOf(std::uint8_t fill) {
    key k;
    k.bytes.fill(fill);
    return k;
}

inline bytes frameOf(std::uint8_t type, std::uint8_t keyFill, const bytes& payload) {
    return *encodeFrame(type, keyOf(keyFill), payload);
}

// A connected loopback TCP pair: `ours` wrapped as the relay wraps accepted connections, `theirs` plain.
struct tcpPair {
    tcpPair(asio::io_context& io, base::clock& clock, int receiveBuffer = 0) : theirs(io) {
        asio::ip::tcp::acceptor ln(io, {asio::ip::address_v4::loopback(), 0});
        theirs.open(asio::ip::tcp::v4());
        if (receiveBuffer) theirs.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        theirs.connect(ln.local_endpoint());
        ours = trackedConn::make(relayStream(ln.accept()), clock);
    }
    std::shared_ptr<trackedConn> ours;
    asio::ip::tcp::socket theirs;
};

// A plain client socket used without the io_context: writes block, reads never do.
class client {
public:
    // `from`: the loopback address the client connects from (any 127.x.y.z), to stand for another source.
    client(asio::io_context& io, std::uint16_t port, asio::ip::address_v4 from = asio::ip::address_v4::loopback())
        : s_(io) {
        s_.open(asio::ip::tcp::v4());
        s_.bind({from, 0});
        s_.connect({asio::ip::address_v4::loopback(), port});
        s_.set_option(asio::ip::tcp::no_delay(true));
    }
    void send(const bytes& b) { asio::write(s_, asio::buffer(b)); }
    // Whatever has arrived, without waiting.
    bytes take() {
        bytes out;
        std::uint8_t buf[65536];
        for (;;) {
            auto n = ::recv(s_.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
                return out;
            }
            out.insert(out.end(), buf, buf + n);
        }
    }
    // True once the relay has closed the connection (bytes before the end are collected).
    bool ended() {
        auto got = take();
        received.insert(received.end(), got.begin(), got.end());
        return ended_;
    }
    bytes received;
    asio::ip::tcp::socket& socket() { return s_; }

private:
    asio::ip::tcp::socket s_;
    bool ended_ = false;
};

}  // namespace corvane::testing
