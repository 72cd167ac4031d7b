// Reads a login packet from arbitrary bytes and decodes its record as the secure relay does; a record
// that decodes must encode and decode back to the same fields.
#include <asio.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvane/secure/login.h"
#include "corvane/secure/packet.h"
#include "piece_stream.h"

namespace {

asio::awaitable<void> check(fuzzing::pieceStream& s) {
    auto packet = co_await corvane::readPacket(s);
    if (!packet) co_return;
    if (packet->empty() || packet->size() > corvane::maxPacket) std::abort();
    auto login = corvane::decodeLogin(*packet);
    if (!login) co_return;
    if (login->token.size() > corvane::maxTokenSize) std::abort();
    auto again = corvane::encodeLogin(*login);
    auto back = corvane::decodeLogin({reinterpret_cast<const std::uint8_t*>(again.data()), again.size()});
    if (!back || back->publicKey != login->publicKey || back->token != login->token) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    fuzzing::pieceStream s(io, {data, size});
    fuzzing::runToEnd(io, check(s));
    return 0;
}
