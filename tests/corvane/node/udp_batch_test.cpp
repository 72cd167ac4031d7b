// The batched UDP sender and receiver on real loopback sockets: every datagram arrives whole and in
// order whatever the mix of sizes, also once the kernel refuses segmentation and the sender falls
// back to one datagram per message.
#include "corvane/node/udp_batch.h"

#include <gtest/gtest.h>

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
// clang-format on
#include <optional>
#include <vector>

#ifdef __linux__
#include <sys/socket.h>
#endif

#include "testing/loop.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;
using asio::ip::udp;

// Runs of equal sizes with a shorter one ending some, a run longer than one segmented send takes,
// empty datagrams, and sizes that change every time.
std::vector<bytes> mixedDatagrams() {
    std::vector<bytes> out;
    std::uint8_t tag = 0;
    auto add = [&](std::size_t size, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++tag) out.push_back(bytes(size, tag));
    };
    add(1312, 70);  // more than one run's 64 segments
    add(100, 1);    // ends the run
    add(1312, 3);
    add(0, 2);
    add(96, 5);
    for (std::size_t s = 1; s < 9; ++s) add(s * 150, 1);
    add(9000, 8);  // more bytes than one run may carry
    return out;
}

class udpBatchTest : public ::testing::Test {
protected:
    udpBatchTest() : tx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
                     rx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        tx.non_blocking(true);
        rx.non_blocking(true);
        // Room for the whole test batch (about 170 kB): a loopback receiver drops what overflows its
        // buffer, and the default cap still allows about 400 kB.
        enlargeSocketBuffers(rx, 4 << 20);
    }

    // Sends the batch and reads until as many datagrams came; they must be the batch, in order.
    void sendAndCheck(const std::vector<bytes>& batch) {
        std::vector<std::span<const std::uint8_t>> views(batch.begin(), batch.end());
        auto sent = finish(io, sender.send(tx, views, rx.local_endpoint()));
        ASSERT_TRUE(sent) << "the send did not end";
        ASSERT_TRUE(*sent) << sent->error().message();
        std::size_t next = 0;
        while (next < batch.size()) {
            auto n = finish(io, receiver.receive());
            ASSERT_TRUE(n) << "datagram " << next << " never came";
            ASSERT_TRUE(*n) << n->error().message();
            for (std::size_t i = 0; i < **n; ++i, ++next) {
                ASSERT_LT(next, batch.size());
                ASSERT_EQ(receiver.datagram(i).size(), batch[next].size()) << "datagram " << next;
                EXPECT_TRUE(std::equal(batch[next].begin(), batch[next].end(), receiver.datagram(i).begin()));
                EXPECT_EQ(receiver.source(i), tx.local_endpoint());
            }
        }
    }

    asio::io_context io;
    udp::socket tx, rx;
    udpBatchSender sender;
    udpBatchReceiver receiver{rx};
};

TEST_F(udpBatchTest, EveryDatagramArrivesWholeAndInOrder) {
    auto batch = mixedDatagrams();
    sendAndCheck(batch);
    sendAndCheck(batch);  // the receiver's slots are reused
}

#ifdef __linux__
TEST_F(udpBatchTest, ARefusedSegmentedSendFallsBackWithoutLosingADatagram) {
    // Without checksums the kernel refuses segmented sends (EINVAL) but takes single datagrams.
    int on = 1;
    ASSERT_EQ(::setsockopt(tx.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    sendAndCheck(mixedDatagrams());
    EXPECT_FALSE(sender.segmenting());
}
#endif

}  // namespace
}  // namespace corvane
