// The relay transport against the engine's contract: endpoint texts, sends in order with the
// first failure ending the batch, the bounded inbound queue and receive functions tied to their
// own opening.
#include <gtest/gtest.h>

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
// clang-format on
#include <optional>
#include <vector>

#include "corvane/node/bind.h"
#include "testing/loop.h"
#include "wg/testing/memory_bind.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;

// All bytes are equal, so one small number names a whole key and keys made from different numbers
// never compare equal.
key keyOf(std::uint8_t b) {
    key k;
    k.bytes.fill(b);
    return k;
}

// Storage for a receive of one packet. The receive function gets spans over these members, so a
// slot must outlive any call still waiting on it.
struct receiveSlot {
    bytes buf = bytes(2048);
    std::size_t size = 0;
    wg::endpointPtr ep;
};

// Starts a receive call; `done` is set with its result when it completes.
void startReceive(asio::io_context& io, wg::receiveFunction& fn, receiveSlot& slot,
                  std::optional<base::result<std::size_t>>& done) {
    // The lambda holds references to the caller's function, slot and result, so all of them must
    // stay alive until the call completes, however long it waits.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Kept as a local of the coroutine, so the one-element packet list stays valid while
            // the receive is suspended.
            std::span<std::uint8_t> pkt(slot.buf);
            done = co_await fn(std::span(&pkt, 1), std::span(&slot.size, 1), std::span(&slot.ep, 1));
        },
        asio::detached);
    // Runs the loop before returning, so callers can read an empty `done` as "the receive is
    // waiting", not as "it has not started".
    settle(io);
}

TEST(relayBindTest, ParseEndpointTakesExactlyAKeyInHex) {
    asio::io_context io;
    relayBind b(io.get_executor(), nullptr);
    std::string lower(64, 'a');
    // The first byte becomes 0x0a, so the text read back must keep its leading zero. The digit
    // also stays the same in the upper-case form.
    lower[0] = '0';
    std::string upper = lower;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    for (const auto& text : {lower, upper}) {
        SCOPED_TRACE(text);
        auto ep = b.parseEndpoint(text);
        ASSERT_TRUE(ep);
        // Either case is accepted, but the text given back is lower case, so one key has one
        // spelling.
        EXPECT_EQ((*ep)->dstToString(), lower);
    }
    // The "0x" text and the one ending in "g" are 64 characters long, so only a check of each
    // character rejects them; the others already fail on length.
    for (const std::string& text : {std::string(63, 'a'), std::string(65, 'a'), std::string(), "0x" + std::string(62, 'a'),
                                   " " + std::string(64, 'a'), std::string(64, 'a') + " ", std::string(63, 'a') + "g"}) {
        SCOPED_TRACE("[" + text + "]");
        auto ep = b.parseEndpoint(text);
        ASSERT_FALSE(ep);
        EXPECT_EQ(ep.error().message(), "endpoint must be a hex public key");
    }
}

TEST(relayBindTest, EndpointIsAPlainValue) {
    relayEndpoint ep(keyOf(7));
    auto a = ep.dstToBytes();
    auto b = ep.dstToBytes();
    // Changes one returned copy; if the calls shared storage, the other result or the endpoint
    // itself would show the 1.
    a[0] = 1;
    EXPECT_EQ(b, bytes(32, 7));
    EXPECT_EQ(ep.dstToBytes(), bytes(32, 7));
    EXPECT_TRUE(ep.dstIP().is_unspecified());
}

TEST(relayBindTest, SendHandsOverTheBatchAndChecksTheEndpointFirst) {
    asio::io_context io;
    std::vector<std::pair<key, std::vector<bytes>>> calls;
    bool failNext = true;
    relayBind b(io.get_executor(), [&](const key& k, std::span<const std::span<const std::uint8_t>> batch)
                                       -> asio::awaitable<base::status> {
        // The spans point at the sender's memory, so the packets are copied to be compared after
        // the send has ended. The copy is recorded before the failure is returned, so failed calls
        // count too.
        std::vector<bytes> copy;
        for (auto p : batch) copy.emplace_back(p.begin(), p.end());
        calls.emplace_back(k, std::move(copy));
        if (failNext) co_return base::fail("relay write failed");
        co_return base::status{};
    });
    bytes one{1}, two{2, 2};
    std::vector<std::span<const std::uint8_t>> both{one, two};
    auto ep = std::make_shared<relayEndpoint>(keyOf(9));

    // Two layers: the outer value says whether the coroutine finished, the inner one is the status
    // that send returned.
    auto failed = finish(io, b.send(both, ep));
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().message(), "relay write failed");

    calls.clear();
    failNext = false;
    auto sent = finish(io, b.send(both, ep));
    ASSERT_TRUE(sent && *sent);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, keyOf(9));
    EXPECT_EQ(calls[0].second, (std::vector<bytes>{one, two}));

    calls.clear();
    // With the right endpoint type, an empty batch succeeds without reaching the callback.
    auto empty = finish(io, b.send({}, ep));
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE(calls.empty());

    auto foreign = std::make_shared<wg::testing::memoryEndpoint>("elsewhere");
    // The empty batch is tried as well: it must fail on the endpoint's type rather than take the
    // early success seen above.
    for (auto list : {std::span<const std::span<const std::uint8_t>>(both), std::span<const std::span<const std::uint8_t>>()}) {
        auto wrong = finish(io, b.send(list, foreign));
        ASSERT_TRUE(wrong);
        ASSERT_FALSE(*wrong);
        EXPECT_TRUE(wg::isWrongEndpointTypeError(wrong->error()));
    }
    EXPECT_TRUE(calls.empty());
}

TEST(relayBindTest, ReceiveCutsALongDatagramToTheBuffer) {
    asio::io_context io;
    relayBind b(io.get_executor(), nullptr);
    EXPECT_EQ(b.batchSize(), relayBind::receiveBatch);
    auto opened = b.open(0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->port, 0);
    ASSERT_EQ(opened->receivers.size(), 1u);
    bytes big(100);
    // Each byte holds its own index, so the comparison below shows that the first 40 bytes were
    // kept, not just any 40.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    b.deliver(keyOf(3), big);

    receiveSlot slot;
    slot.buf.resize(40);
    std::optional<base::result<std::size_t>> done;
    startReceive(io, opened->receivers[0], slot, done);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(**done, 1u);
    EXPECT_EQ(slot.size, 40u);
    EXPECT_EQ(slot.buf, bytes(big.begin(), big.begin() + 40));
    auto* from = dynamic_cast<relayEndpoint*>(slot.ep.get());
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->peer(), keyOf(3));
}

TEST(relayBindTest, EachReceiveFunctionEndsWithItsOwnOpening) {
    asio::io_context io;
    relayBind b(io.get_executor(), nullptr);
    auto first = b.open(51820);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port, 51820);
    receiveSlot slot;
    std::optional<base::result<std::size_t>> done;
    startReceive(io, first->receivers[0], slot, done);
    EXPECT_FALSE(done);  // waits: nothing queued

    ASSERT_TRUE(b.close());
    // The waiting receive resumes on the loop, so its closed error only arrives once the loop has
    // run.
    settle(io);
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_TRUE(wg::isClosedError(done->error()));
    EXPECT_TRUE(b.close());  // a second close changes nothing

    b.deliver(keyOf(1), bytes{1});  // while closed: waits for the next opening
    auto second = b.open(0);
    ASSERT_TRUE(second);
    // Still holds the closed error from the first call, which would otherwise pass for the new
    // result.
    done.reset();
    // A datagram is queued at this point, so the old function must fail despite having something
    // to take. The next receive finds that datagram still there.
    startReceive(io, first->receivers[0], slot, done);
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);  // the old function stays ended
    done.reset();
    startReceive(io, second->receivers[0], slot, done);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(slot.size, 1u);
    done.reset();
    startReceive(io, second->receivers[0], slot, done);
    EXPECT_FALSE(done);
    b.deliver(keyOf(2), bytes{2, 2});
    settle(io);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(slot.size, 2u);
}

TEST(relayBindTest, AFullQueueDropsTheNewDatagram) {
    asio::io_context io;
    relayBind b(io.get_executor(), nullptr);
    // The 256 values 0 to 255 each fit one byte without repeating, so the byte read back gives the
    // datagram's place in the queue.
    for (int i = 0; i < 256; ++i) b.deliver(keyOf(1), bytes{static_cast<std::uint8_t>(i)});
    // The 257th datagram. Had it pushed out the oldest, the first receive below would return 1
    // instead of 0.
    b.deliver(keyOf(2), bytes{0xff});
    EXPECT_EQ(b.queued(), 256u);
    auto opened = b.open(0);
    receiveSlot slot;
    for (int i = 0; i < 256; ++i) {
        std::optional<base::result<std::size_t>> done;
        startReceive(io, opened->receivers[0], slot, done);
        ASSERT_TRUE(done && *done);
        ASSERT_EQ(slot.buf[0], static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(b.queued(), 0u);
}

TEST(relayBindTest, AReceiveTakesWhatItHasSlotsForInOrderAcrossTheRingsEnd) {
    asio::io_context io;
    relayBind b(io.get_executor(), nullptr);
    auto opened = b.open(0);
    ASSERT_TRUE(opened);
    std::uint32_t delivered = 0, taken = 0;
    // Key, length and content all follow from the running number, so the reader can recompute
    // them: number 258 has key 0, length 1 + 3 = 4 and bytes of 2.
    auto deliverSome = [&](std::uint32_t n) {
        for (std::uint32_t end = delivered + n; delivered < end; ++delivered)
            b.deliver(keyOf(static_cast<std::uint8_t>(delivered % 3)),
                      bytes(1 + delivered % 5, static_cast<std::uint8_t>(delivered)));
    };
    std::vector<bytes> bufs(7, bytes(16));
    // These spans point into `bufs`, which must not be resized while they are in use.
    std::vector<std::span<std::uint8_t>> pkts(bufs.begin(), bufs.end());
    std::vector<std::size_t> sizes(bufs.size());
    std::vector<wg::endpointPtr> eps(bufs.size());
    // Takes everything queued, a receive call at a time; each call fills as many slots as it can.
    auto takeAll = [&] {
        while (b.queued() > 0) {
            // For 200 queued datagrams this gives 28 calls of 7 and a last one of 4.
            const std::size_t expected = std::min<std::size_t>(b.queued(), bufs.size());
            auto n = finish(io, opened->receivers[0](pkts, sizes, eps));
            // A failed ASSERT leaves only this lambda; the test body goes on.
            ASSERT_TRUE(n && *n);
            ASSERT_EQ(**n, expected);
            for (std::size_t i = 0; i < expected; ++i, ++taken) {
                ASSERT_EQ(sizes[i], 1 + taken % 5);
                EXPECT_EQ(bufs[i][0], static_cast<std::uint8_t>(taken));
                auto* from = dynamic_cast<relayEndpoint*>(eps[i].get());
                ASSERT_NE(from, nullptr);
                EXPECT_EQ(from->peer(), keyOf(static_cast<std::uint8_t>(taken % 3)));
            }
        }
    };
    // Stays below the 256 the queue holds, and is emptied before the next 150; all 350 at once
    // would lose some.
    deliverSome(200);
    takeAll();
    deliverSome(150);  // past the ring's end
    takeAll();
    EXPECT_EQ(taken, 350u);
}

}  // namespace
}  // namespace corvane
