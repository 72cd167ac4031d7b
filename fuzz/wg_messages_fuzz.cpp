// Feeds arbitrary datagrams to the engine's message parsers and round-trips what they accept.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "wg/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    auto type = wg::classify(in);
    // Writes the parsed message back out and compares it with the input's first out.size() bytes,
    // so a field that parse loses or emit misplaces aborts the run.
    auto check = [&](auto parsed, auto& out) {
        if (!parsed) std::abort();
        parsed->emit(out);
        if (std::memcmp(out.data(), data, out.size()) != 0) std::abort();
    };
    // classify and parse must agree both ways. An empty type compares unequal to every message
    // type, so a datagram that classify refuses must be refused by these three parsers too.
    if (auto m = wg::initiationMessage::parse(in); m.has_value() != (type == wg::messageType::initiation))
        std::abort();
    if (auto m = wg::responseMessage::parse(in); m.has_value() != (type == wg::messageType::response)) std::abort();
    if (auto m = wg::cookieReplyMessage::parse(in); m.has_value() != (type == wg::messageType::cookieReply))
        std::abort();
    if (!type) return 0;
    switch (*type) {
        case wg::messageType::initiation: {
            std::array<std::uint8_t, wg::initiationSize> out;
            check(wg::initiationMessage::parse(in), out);
            break;
        }
        case wg::messageType::response: {
            std::array<std::uint8_t, wg::responseSize> out;
            check(wg::responseMessage::parse(in), out);
            break;
        }
        case wg::messageType::cookieReply: {
            std::array<std::uint8_t, wg::cookieReplySize> out;
            check(wg::cookieReplyMessage::parse(in), out);
            break;
        }
        case wg::messageType::transport: {
            // Transport messages get a size check in place of the round trip: a 48-byte datagram
            // must yield 32 sealed bytes.
            auto v = wg::transportView::parse(in);
            if (!v || v->sealed().size() != size - 16) std::abort();
            // The volatile store keeps the header reads from being optimised away.
            volatile std::uint64_t sink = v->counter() ^ v->receiver();
            (void)sink;
            break;
        }
    }
    return 0;
}
