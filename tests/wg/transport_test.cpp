// The transports' contract (in-memory and UDP), the prefix table and the logger's line form.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <regex>

#include "testing/loop.h"
#include "wg/allowed_ips.h"
#include "wg/logger.h"
#include "wg/testing/memory_bind.h"
#include "wg/udp_bind.h"

namespace {

using namespace std::chrono_literals;

// Runs one receive call to completion (or until the io_context has nothing left to do).
struct received {
    // Set last by the coroutine, so once it is true the other fields hold the outcome; before
    // that, result is only a placeholder.
    bool done = false;
    base::result<std::size_t> result = 0;
    std::size_t size = 0;
    wg::endpointPtr from;
};
// The coroutine is detached and works on the caller's receive function, buffer and result through
// references. All three must therefore outlive the call, including a receive that is still waiting
// when the test closes the transport.
void startReceive(asio::io_context& io, wg::receiveFunction& fn, std::vector<std::uint8_t>& buf, received& out) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Offering a single slot limits each call to one datagram, so a second one stays
            // queued for the next receive.
            std::span<std::uint8_t> slot(buf);
            out.result = co_await fn(std::span(&slot, 1), std::span(&out.size, 1), std::span(&out.from, 1));
            out.done = true;
        },
        asio::detached);
}
void runUntilDone(asio::io_context& io, const received& r) { ::runUntil(io, [&] { return r.done; }); }
void pump(asio::io_context& io) { ::settle(io); }

// Covers a receive that is cut off by close, then a datagram that arrives between two openings.
// The bind called a is never opened and still sends, since only the receiving side needs to be
// open here.
TEST(MemoryBind, OpenCloseOpenAndTruncation) {
    asio::io_context io;
    wg::testing::memoryHub hub;
    wg::testing::memoryBind a(io.get_executor(), hub, "a"), b(io.get_executor(), hub, "b");
    auto first = b.open(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port, 0);
    std::vector<std::uint8_t> buf(40);
    received r1;
    startReceive(io, first->receivers[0], buf, r1);
    pump(io);
    // Nothing has been sent, so the receive must still be waiting. This makes sure that the error
    // below comes from close.
    EXPECT_FALSE(r1.done);
    (void)b.close();
    pump(io);
    ASSERT_TRUE(r1.done);
    ASSERT_FALSE(r1.result);
    EXPECT_TRUE(wg::isClosedError(r1.result.error()));
    EXPECT_TRUE(b.close()) << "a second close is harmless";

    // Delivered while closed: waits for the next opening, cut to the buffer.
    std::vector<std::uint8_t> big(100, 7);
    std::span<const std::uint8_t> one(big);
    auto ep = a.parseEndpoint("b").value();
    auto sent = asio::co_spawn(io, a.send(std::span(&one, 1), ep), asio::use_future);
    pump(io);
    // The future is polled while the loop runs, because get on a future that is not ready would
    // block the only thread able to finish the send.
    ASSERT_TRUE(::runUntil(io, [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(sent.get());
    auto second = b.open(0);
    ASSERT_TRUE(second);
    received r2;
    startReceive(io, second->receivers[0], buf, r2);
    pump(io);
    ASSERT_TRUE(r2.done);
    ASSERT_TRUE(r2.result);
    // The result is the number of datagrams, while the length is reported separately: 40, the
    // buffer's size, out of the 100 bytes sent.
    EXPECT_EQ(*r2.result, 1u);
    EXPECT_EQ(r2.size, 40u);
    EXPECT_EQ(r2.from->dstToString(), "a");
}

TEST(Transports, WrongEndpointTypeComesFirst) {
    asio::io_context io;
    wg::testing::memoryHub hub;
    wg::testing::memoryBind mem(io.get_executor(), hub, "m");
    wg::udpBind udp(io.get_executor());
    ASSERT_TRUE(udp.open(0));
    auto udpEp = udp.parseEndpoint("127.0.0.1:9").value();
    auto memEp = mem.parseEndpoint("x").value();
    // The batch is empty and this bind was never opened, so success or a closed error would be
    // possible answers too. The test demands that the endpoint's type is checked before either.
    auto r1 = asio::co_spawn(io, mem.send({}, udpEp), asio::use_future);
    auto r2 = asio::co_spawn(io, udp.send({}, memEp), asio::use_future);
    pump(io);
    auto e1 = r1.get(), e2 = r2.get();
    ASSERT_FALSE(e1);
    ASSERT_FALSE(e2);
    EXPECT_TRUE(wg::isWrongEndpointTypeError(e1.error()));
    EXPECT_EQ(e2.error().message(), "wrong endpoint type");
}

TEST(UdpBind, ParseEndpoint) {
    asio::io_context io;
    wg::udpBind udp(io.get_executor());
    struct row {
        std::string text, want;  // empty want: refused
    };
    // The accepted rows show the normal form: an IPv4-mapped IPv6 address becomes plain IPv4, and
    // a scope name is kept. The refused ones cover a missing, empty or too large port, IPv6
    // without brackets, IPv4 inside brackets, a host name that would need resolving, and empty
    // text.
    const row rows[] = {
        {"192.0.2.1:51820", "192.0.2.1:51820"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"[::ffff:192.0.2.1]:7", "192.0.2.1:7"},
        {"[fe80::1%lo]:5", "[fe80::1%lo]:5"},
        {"192.0.2.1", ""},
        {"192.0.2.1:65536", ""},
        {"192.0.2.1:", ""},
        {"2001:db8::1:80", ""},
        {"[192.0.2.1]:80", ""},
        {"example.com:80", ""},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto ep = udp.parseEndpoint(r.text);
        if (r.want.empty()) {
            ASSERT_FALSE(ep);
            EXPECT_EQ(ep.error().message(), "invalid endpoint");
        } else {
            ASSERT_TRUE(ep);
            EXPECT_EQ((*ep)->dstToString(), r.want);
        }
    }
    auto ep = udp.parseEndpoint("192.0.2.1:51820").value();
    auto bytes = ep->dstToBytes();
    // Four address bytes, then the port with the high byte first: 51820 = 0xca6c, since 0xca is
    // 202 and 202 * 256 + 108 = 51820.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{192, 0, 2, 1, 0xca, 0x6c}));
    bytes[0] = 1;
    EXPECT_EQ(ep->dstToBytes()[0], 192) << "a fresh copy each time";
}

TEST(UdpBind, SendReceiveAndCloseOverLoopback) {
    asio::io_context io;
    wg::udpBind a(io.get_executor()), b(io.get_executor());
    // Port 0 lets the system choose a free port, so the test cannot clash with other sockets; the
    // chosen port comes back in the result of open.
    auto oa = a.open(0);
    auto ob = b.open(0);
    ASSERT_TRUE(oa);
    ASSERT_TRUE(ob);
    ASSERT_NE(ob->port, 0);
    EXPECT_FALSE(b.open(0)) << "open only after close";
    std::vector<std::uint8_t> buf(2048);
    received r;
    startReceive(io, ob->receivers[0], buf, r);
    std::vector<std::uint8_t> d1{1, 2, 3}, d2{4, 5};
    std::span<const std::uint8_t> two[] = {d1, d2};
    auto to = a.parseEndpoint("127.0.0.1:" + std::to_string(ob->port)).value();
    auto sent = asio::co_spawn(io, a.send(two, to), asio::use_future);
    // Real sockets deliver when the kernel reports them ready, so the loop runs until the receive
    // is done and does not assume one pass is enough.
    runUntilDone(io, r);
    ASSERT_TRUE(r.done);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.size, 3u);
    EXPECT_EQ(r.from->dstToString(), "127.0.0.1:" + std::to_string(oa->port));
    ASSERT_TRUE(::runUntil(io, [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(sent.get());

    received second;
    // Both datagrams went out in one send call. The second has been waiting in b's socket, and its
    // boundary is kept: two bytes, not joined to the first three.
    startReceive(io, ob->receivers[0], buf, second);
    runUntilDone(io, second);
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.size, 2u);
    // This compares the pointers, so an equal address in a new object would fail.
    EXPECT_EQ(second.from, r.from) << "one endpoint value per sender, not one per datagram";

    received third;
    startReceive(io, ob->receivers[0], buf, third);
    // Running the loop first gets the third receive waiting on the socket, so that close has a
    // pending operation to end.
    pump(io);
    (void)b.close();
    runUntilDone(io, third);
    ASSERT_TRUE(third.done);
    ASSERT_FALSE(third.result);
    EXPECT_TRUE(wg::isClosedError(third.result.error()));
}

TEST(AllowedIps, LongestPrefixBothFamilies) {
    wg::allowedIps table;
    // These pointers are only markers and point at no object. The table may store and compare them
    // but must not look inside a peer, or this test would crash.
    auto* p1 = reinterpret_cast<wg::peer*>(0x10);
    auto* p2 = reinterpret_cast<wg::peer*>(0x20);
    auto* p3 = reinterpret_cast<wg::peer*>(0x30);
    auto add = [&](const char* text, wg::peer* p) { table.insert(wg::ipPrefix::parse(text).value(), p); };
    add("0.0.0.0/0", p1);
    add("10.0.0.0/8", p2);
    add("10.1.2.3/32", p3);
    add("::/0", p1);
    add("fd00::/8", p2);
    add("fd00::1:0/112", p3);
    auto v4 = [](const char* s) {
        auto b = asio::ip::make_address_v4(s).to_bytes();
        return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    auto v6 = [](const char* s) {
        auto b = asio::ip::make_address_v6(s).to_bytes();
        return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    EXPECT_EQ(table.lookup(v4("192.0.2.1")), p1);
    EXPECT_EQ(table.lookup(v4("10.200.0.1")), p2);
    EXPECT_EQ(table.lookup(v4("10.1.2.3")), p3);
    EXPECT_EQ(table.lookup(v4("10.1.2.4")), p2);
    EXPECT_EQ(table.lookup(v6("2001:db8::1")), p1);
    // A /112 leaves the last 16 bits free, so fd00::1:ffff is the last address inside it and
    // fd00::2:0 below is already outside, back under the /8.
    EXPECT_EQ(table.lookup(v6("fd00::1:ffff")), p3);
    EXPECT_EQ(table.lookup(v6("fd00::2:0")), p2);
    // Five bytes are neither an IPv4 nor an IPv6 address, and the lookup answers with no peer.
    EXPECT_EQ(table.lookup(std::vector<std::uint8_t>(5)), nullptr);
    // Removing a peer takes out its prefixes in both families, and the shorter prefixes beneath
    // them answer again.
    table.removePeer(p2);
    EXPECT_EQ(table.lookup(v4("10.200.0.1")), p1);
    add("fd00::1:0/112", p1);  // moves it
    EXPECT_EQ(table.lookup(v6("fd00::1:5")), p1);
    EXPECT_TRUE(table.prefixesOf(p3).size() == 1u) << "only the IPv4 /32 is left with p3";
    // Parsing clears the bits past the prefix length. A /9 keeps only the top bit of the second
    // byte, and 1 has that bit clear, so the byte becomes 0; the /120 likewise clears the last 8
    // bits, ffff to ff00.
    EXPECT_EQ(wg::ipPrefix::parse("10.1.2.3/9")->string(), "10.0.0.0/9");
    EXPECT_EQ(wg::ipPrefix::parse("fd00::ffff/120")->string(), "fd00::ff00/120");
}

TEST(Logger, LineFormAndLevels) {
    std::vector<std::string> lines;
    // The sink receives a view, so the text is copied into the vector before the logger's own
    // buffer can go away.
    auto sink = [&](std::string_view l) { lines.emplace_back(l); };
    wg::logger(wg::logger::errors, "wg: ", sink).debug("hidden");
    wg::logger(wg::logger::errors, "wg: ", sink).error("broken");
    wg::logger(wg::logger::debugging, "wg: ", sink).debug("shown");
    wg::logger(wg::logger::silent, "wg: ", sink).error("never");
    // Two of the four calls pass: errors hides debug messages, and silent hides even errors.
    ASSERT_EQ(lines.size(), 2u);
    // The whole line has to match, so a trailing newline from the logger would fail here. The
    // level comes before the prefix and the time after it.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ERROR: wg: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} broken)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(DEBUG: wg: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} shown)")))
        << lines[1];
}

}  // namespace
