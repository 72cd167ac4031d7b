// Reads a login packet from arbitrary bytes and decodes its record as the secure relay does; a record
// that decodes must encode and decode back to the same fields.
#include <asio.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "corvane/secure/login.h"
#include "corvane/secure/packet.h"

namespace {

// Hands out the input as one stream, then end of file.
class memoryStream {
public:
    using executor_type = asio::io_context::executor_type;
    memoryStream(asio::io_context& io, std::span<const std::uint8_t> data) : io_(io), data_(data) {}
    executor_type get_executor() { return io_.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                asio::error_code ec;
                std::size_t n = 0;
                if (at_ == data_.size()) ec = asio::error::eof;
                else n = asio::buffer_copy(b, asio::buffer(data_.data() + at_, data_.size() - at_));
                at_ += n;
                asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

private:
    asio::io_context& io_;
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

asio::awaitable<void> check(memoryStream& s) {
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
    memoryStream s(io, {data, size});
    asio::co_spawn(io, check(s), asio::detached);
    io.run();
    return 0;
}
