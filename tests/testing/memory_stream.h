// An in-memory stream for code written against Asio's stream operations: reads hand out the queued
// pieces in order (each read at most one piece, so a test controls where reads split), then end of
// stream; a queued error fails the read that reaches it; writes are recorded call by call, and the
// n-th can be made to fail. Completions go through the context, as a socket's do.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

class memoryStream {
public:
    using bytes = std::vector<std::uint8_t>;
    using executor_type = asio::io_context::executor_type;
    explicit memoryStream(asio::io_context& io) : io_(io) {}
    executor_type get_executor() { return io_.get_executor(); }

    void push(bytes piece) { pieces_.emplace_back(std::move(piece)); }
    // `whole` as two reads split at `cut` (one read when the cut is at either end).
    void pushSplit(const bytes& whole, std::size_t cut) {
        const auto at = whole.begin() + static_cast<std::ptrdiff_t>(cut);
        if (cut > 0) push(bytes(whole.begin(), at));
        if (cut < whole.size()) push(bytes(at, whole.end()));
    }
    // The read that reaches this point fails with `ec`.
    void pushError(asio::error_code ec) { pieces_.emplace_back(ec); }
    // The write with this index (0 for the first) fails with `ec` and records nothing.
    void failWrite(std::size_t index, asio::error_code ec) { failedWrite_ = {index, ec}; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                auto [ec, n] = takeRead(b);
                asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                auto [ec, n] = record(b);
                asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

    std::vector<bytes> writes;

private:
    template <class Buffers>
    std::pair<asio::error_code, std::size_t> takeRead(const Buffers& b) {
        if (pieces_.empty()) return {asio::error::eof, 0};
        if (auto* ec = std::get_if<asio::error_code>(&pieces_.front())) {
            auto failed = *ec;
            pieces_.pop_front();
            return {failed, 0};
        }
        auto& front = std::get<bytes>(pieces_.front());
        auto n = asio::buffer_copy(b, asio::buffer(front));
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        if (front.empty()) pieces_.pop_front();
        return {{}, n};
    }

    template <class Buffers>
    std::pair<asio::error_code, std::size_t> record(const Buffers& b) {
        const auto index = writesTried_++;
        if (failedWrite_ && failedWrite_->first == index) return {failedWrite_->second, 0};
        bytes w(asio::buffer_size(b));
        asio::buffer_copy(asio::buffer(w), b);
        writes.push_back(std::move(w));
        return {{}, writes.back().size()};
    }

    asio::io_context& io_;
    std::deque<std::variant<bytes, asio::error_code>> pieces_;
    std::optional<std::pair<std::size_t, asio::error_code>> failedWrite_;
    std::size_t writesTried_ = 0;
};
