// Relay frames: byte layout, writing in one call, reading across every split of the stream, and the
// batched reader the relay uses.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <optional>
#include <string>
#include <thread>

#include "corvane/relay/frame.h"
#include "corvane/relay/frame_reader.h"
#include "testing/loop.h"
#include "testing/memory_stream.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;

key keyOf(std::uint8_t fill) {
    key k;
    k.bytes.fill(fill);
    return k;
}

// The payload runs 1, 8, 15 and so on, modulo 256: index 36 gives 253 and index 37 gives 4. As 7
// is odd, 256 bytes in a row all differ, so lost or shifted bytes show. The result of encodeFrame
// is used unchecked, so payloadSize must not exceed maxFramePayload.
bytes frameBytes(std::uint8_t type, std::uint8_t keyFill, std::size_t payloadSize) {
    bytes payload(payloadSize);
    for (std::size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return *encodeFrame(type, keyOf(keyFill), payload);
}

TEST(Frame, LayoutIsTypeKeyBigEndianLengthPayload) {
    bytes expected = {
        0x04,                                                                   // type: frameCallMe
        0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,  // key, 32 bytes
        0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,  //
        0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,                          //
        0x00, 0x03,                                                             // length 3
        'a',  'b',  'c',                                                        // payload
    };
    bytes payload{'a', 'b', 'c'};
    EXPECT_EQ(*encodeFrame(frameCallMe, keyOf(0xaa), payload), expected);
    auto h = frameHeader::parse(std::span(expected).first<frameHeaderSize>());
    EXPECT_EQ(h.type, frameCallMe);
    EXPECT_EQ(h.peer, keyOf(0xaa));
    EXPECT_EQ(h.length, 3);

    // A frame without payload is just the header: 1 + 32 + 2 = 35 bytes.
    bytes meowed = *encodeFrame(frameMeowed, keyOf(1), {});
    EXPECT_EQ(meowed.size(), 35u);
    // Only the high byte of the length is set: 0x01 0x00 reads as 256, where the wrong byte order
    // would give 1.
    bytes announce256(frameHeaderSize);
    announce256[frameLengthOffset] = 0x01;
    EXPECT_EQ(frameHeader::parse(std::span(announce256).first<frameHeaderSize>()).length, 256);
}

TEST(Frame, WritesOneCallAndRefusesOversizedPayloads) {
    asio::io_context io;
    memoryStream s(io);
    // Exactly the limit must still pass; the refusal below starts one byte above it.
    bytes largest(maxFramePayload, 0x5a);
    EXPECT_TRUE(runTask(io, writeFrame(s, 9, keyOf(2), largest)));
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0].size(), frameHeaderSize + maxFramePayload);
    EXPECT_EQ(s.writes[0][0], 9);

    // The size is checked before anything is written. A header sent without its payload would make
    // the peer take the following frames for that payload.
    bytes tooLarge(maxFramePayload + 1);
    auto r = runTask(io, writeFrame(s, frameData, keyOf(2), tooLarge));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "frame too large");
    EXPECT_EQ(s.writes.size(), 1u);  // nothing more went to the stream

    // A failure of the stream comes back with its own error code, unlike the size refusal above.
    s.failWrite(1, asio::error::broken_pipe);
    auto failed = runTask(io, writeFrame(s, frameData, keyOf(2), largest));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), asio::error::broken_pipe);
}

TEST(Frame, ReadsFramesAcrossEverySplitThenEndOfStream) {
    // The frames take 35 and 335 bytes, so the cut runs from 0 to 370. Cut 35 falls between the
    // frames, and at 0 and 370 one part is empty.
    bytes stream = frameBytes(frameMeowed, 3, 0);
    auto second = frameBytes(9, 4, 300);
    stream.insert(stream.end(), second.begin(), second.end());
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        // Each cut gets its own context and stream, so nothing left unread in one round reaches
        // the next.
        asio::io_context io;
        memoryStream s(io);
        s.pushSplit(stream, cut);
        auto a = runTask(io, readFrame(s));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->type, frameMeowed);
        EXPECT_EQ(a->peer, keyOf(3));
        EXPECT_TRUE(a->payload.empty());
        auto b = runTask(io, readFrame(s));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->type, 9);
        EXPECT_EQ(b->payload, bytes(second.begin() + frameHeaderSize, second.end()));
        // Ending on a frame boundary is the plain eof code, which callers can tell from an end
        // inside a frame.
        auto end = runTask(io, readFrame(s));
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().code(), asio::error::eof);
    }
}

TEST(Frame, StreamEndingInsideAFrameIsAnError) {
    // The frame is 35 + 256 = 291 bytes. The rows stop inside the header, one byte before its end,
    // inside the payload and one byte before the frame's end. A reset keeps its own message
    // wherever it comes, even before the first byte.
    auto f = frameBytes(frameData, 5, 256);
    struct row {
        std::size_t keep;
        asio::error_code then;  // none: the stream ends
        std::string message;
    };
    const asio::error_code reset = asio::error::connection_reset;
    for (const auto& [keep, then, message] :
         {row{20, {}, "unexpected EOF"}, row{34, {}, "unexpected EOF"}, row{100, {}, "unexpected EOF"},
          row{f.size() - 1, {}, "unexpected EOF"}, row{0, reset, reset.message()}, row{100, reset, reset.message()}}) {
        SCOPED_TRACE(keep);
        asio::io_context io;
        memoryStream s(io);
        if (keep > 0) s.push(bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(keep)));
        // An empty error code converts to false, so nothing is queued and the stream simply ends.
        if (then) s.pushError(then);
        auto r = runTask(io, readFrame(s));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
    }
}

// The batched reader over a stream that is no socket (as TLS is): small reads while nothing is under
// way, the pooled buffer for a frame that needs it, the same frames at every split.
TEST(FrameReaderStream, ReturnsWholeFramesAcrossEverySplit) {
    // The frames take 75, 35, 9035 and 45 bytes, 9190 in all.
    bytes stream = frameBytes(frameData, 1, 40);
    for (auto more : {frameBytes(frameMeowed, 2, 0), frameBytes(7, 3, 9000), frameBytes(frameData, 4, 10)})
        stream.insert(stream.end(), more.begin(), more.end());
    // One pool serves all rounds, so later cuts also run with a pool that earlier readers have
    // used.
    frameBufferPool pool;
    // Every cut up to 200 is tried, which covers the first two frames and the third one's header
    // at bytes 110 to 144. From there steps of 97 keep the number of rounds small.
    for (std::size_t cut = 0; cut <= stream.size(); cut += cut < 200 ? 1 : 97) {
        SCOPED_TRACE(cut);
        asio::io_context io;
        memoryStream s(io);
        s.pushSplit(stream, cut);
        s.push(bytes(stream.begin(), stream.begin() + 20));  // then 20 bytes of a header, and the end
        // The coroutine reaches its captures through the lambda object, a temporary that lives
        // until the end of this full expression. runTask must therefore finish the coroutine here;
        // an awaitable kept for later would refer to a dead object.
        auto [seen, error] = runTask(io, [&]() -> asio::awaitable<std::pair<bytes, std::string>> {
            frameReader<memoryStream> r(s, pool);
            bytes got;
            for (;;) {
                auto frames = co_await r.next();
                if (!frames) co_return std::pair{got, frames.error().message()};
                // One call may return several frames, but never a part of one at the end.
                EXPECT_EQ(wholeFramesLength(*frames), frames->size());
                // The bytes are copied out before consume tells the reader that it may go on past
                // them.
                got.insert(got.end(), frames->begin(), frames->end());
                r.consume(frames->size());
            }
        }());
        // The 20 bytes of the unfinished header appear only as the error, not among the frames.
        EXPECT_EQ(seen, stream);
        EXPECT_EQ(error, "unexpected EOF");
    }
}

// The relay's batched reader over a real socket pair.
class FrameReaderTest : public ::testing::Test {
protected:
    void SetUp() override { makePair(); }
    // Also called within a test, since a round ends with the writer closed. Assigning new sockets
    // closes the old ones. Only the reader is non-blocking: writes to the other end return once
    // the kernel has taken every byte.
    void makePair() {
        reader = asio::local::stream_protocol::socket(io);
        writer = asio::local::stream_protocol::socket(io);
        asio::local::connect_pair(reader, writer);
        reader.non_blocking(true);
    }

    void send(std::span<const std::uint8_t> b) { asio::write(writer, asio::buffer(b.data(), b.size())); }

    // Reads frames until an error; returns the frames' bytes seen and the final error text.
    std::pair<bytes, std::string> drain(frameBufferPool& pool) {
        return runTask(io, [&]() -> asio::awaitable<std::pair<bytes, std::string>> {
            // The reader lives for one drain, so bytes it has buffered do not carry over to the
            // next.
            frameReader<asio::local::stream_protocol::socket> r(reader, pool);
            bytes seen;
            for (;;) {
                auto frames = co_await r.next();
                if (!frames) co_return std::pair{seen, frames.error().message()};
                EXPECT_EQ(wholeFramesLength(*frames), frames->size());
                seen.insert(seen.end(), frames->begin(), frames->end());
                r.consume(frames->size());
            }
        }());
    }

    // Declared before the sockets, so that it is built before them and destroyed after them.
    asio::io_context io;
    asio::local::stream_protocol::socket reader{io};
    asio::local::stream_protocol::socket writer{io};
};

TEST_F(FrameReaderTest, ReturnsWholeFramesAcrossEverySplit) {
    bytes stream = frameBytes(frameData, 1, 40);
    for (auto more : {frameBytes(frameMeowed, 2, 0), frameBytes(7, 3, 90)}) stream.insert(stream.end(), more.begin(), more.end());
    frameBufferPool pool;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        makePair();
        // The second half arrives only once the reader has waited on the first.
        asio::steady_timer later(io, std::chrono::milliseconds(1));
        // The handler runs while drain drives the context. Its references stay valid because drain
        // returns only on an error, here the end that follows this close.
        later.async_wait([&](asio::error_code) {
            send(std::span(stream).subspan(cut));
            writer.close();
        });
        // At most 75 + 35 + 125 = 235 bytes, which the socket buffer holds, so this blocking write
        // needs no reader yet.
        send(std::span(stream).first(cut));
        auto [seen, error] = drain(pool);
        EXPECT_EQ(seen, stream);
        EXPECT_EQ(error, asio::error_code(asio::error::eof).message());
    }
}

TEST_F(FrameReaderTest, LargestFramesAndEndsInsideAFrame) {
    frameBufferPool pool;
    bytes stream = frameBytes(frameData, 1, maxFramePayload);
    auto second = frameBytes(frameData, 2, maxFramePayload);
    stream.insert(stream.end(), second.begin(), second.end());
    // The writes block when the socket buffer is full, so they need a thread of their own: on this
    // one they could wait forever for a drain that has not begun.
    std::thread sender([&] {
        asio::write(writer, asio::buffer(stream));
        asio::write(writer, asio::buffer(stream.data(), 20));  // then 20 bytes of a header, and the end
        writer.close();
    });
    auto [seen, error] = drain(pool);
    // Joined only after the drain, which empties the socket for the writer, and before stream,
    // which the thread uses by reference, goes away.
    sender.join();
    EXPECT_EQ(seen, stream);
    EXPECT_EQ(error, "unexpected EOF");
}

}  // namespace
}  // namespace corvane
