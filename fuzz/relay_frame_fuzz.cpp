// Reads relay frames from arbitrary bytes, handed out in pieces whose sizes the input also decides,
// with readFrame and with the batched reader, and checks that both frame the input the same way.
#include <asio.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvane/relay/frame.h"
#include "corvane/relay/frame_reader.h"
#include "piece_stream.h"

namespace {

using fuzzing::pieceStream;

// Every frame readFrame takes from the stream, counted in bytes.
asio::awaitable<void> readFrames(pieceStream& s, std::size_t& consumed, std::size_t limit) {
    for (;;) {
        auto f = co_await corvane::readFrame(s);
        if (!f) co_return;
        consumed += corvane::frameHeaderSize + f->payload.size();
        if (consumed > limit) std::abort();
    }
}

// The batched reader's frames, each checked against the input at the point it has reached.
asio::awaitable<void> readBatches(pieceStream& s, std::span<const std::uint8_t> input, std::size_t& batched) {
    corvane::frameBufferPool pool;
    corvane::frameReader<pieceStream> reader(s, pool);
    for (;;) {
        auto frames = co_await reader.next();
        if (!frames) co_return;
        if (corvane::wholeFramesLength(*frames) != frames->size()) std::abort();
        if (!std::equal(frames->begin(), frames->end(), input.begin() + static_cast<std::ptrdiff_t>(batched)))
            std::abort();
        batched += frames->size();
        reader.consume(frames->size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    asio::io_context io;
    pieceStream s(io, input, data[0]);
    std::size_t consumed = 0;
    fuzzing::runToEnd(io, readFrames(s, consumed, input.size()));
    // Every byte up to the last whole frame was read as frames.
    if (consumed != corvane::wholeFramesLength(input)) std::abort();

    // The batched reader over the same pieces hands out the same bytes, in whole frames only.
    pieceStream again(io, input, data[0]);
    std::size_t batched = 0;
    fuzzing::runToEnd(io, readBatches(again, input, batched));
    if (batched != consumed) std::abort();
    return 0;
}
