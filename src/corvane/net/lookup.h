// Name lookups under a time limit. The system resolver cannot be interrupted: a lookup still running
// at the deadline is abandoned, left to finish on Asio's resolver thread, and its answer dropped.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace corvane {

// Starts an operation that cannot be cancelled and waits for its answer until `deadline` (strictly:
// an answer at the deadline is too late). `start` is called once, at once, with the function the
// operation calls with its answer, once, on this coroutine's executor; an answer that comes after
// the deadline is dropped. Empty when the deadline passed first.
template <class Answer>
asio::awaitable<std::optional<Answer>> answerBefore(std::function<void(std::function<void(Answer)>)> start,
                                                    base::clock& clock, base::timePoint deadline) {
    using namespace asio::experimental::awaitable_operators;
    using channel = asio::experimental::channel<void(asio::error_code, Answer)>;
    auto answered = std::make_shared<channel>(co_await asio::this_coro::executor, 1);
    start([answered](Answer a) { (void)answered->try_send(asio::error_code{}, std::move(a)); });
    auto race = answered->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) || clock.sleepUntil(deadline);
    auto outcome = co_await std::move(race);
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::get<1>(std::get<0>(std::move(outcome)));
}

// The TCP endpoints of a host and service (a port number or name), or the resolver's error, or
// "i/o timeout" when the deadline passes first.
asio::awaitable<base::result<asio::ip::tcp::resolver::results_type>> lookupTcp(std::string host, std::string service,
                                                                               base::clock& clock,
                                                                               base::timePoint deadline);

}  // namespace corvane
