// Races one stream operation against a deadline on a driven clock: whichever comes first. A
// deadline that passes cancels the operation (a TLS stream is unusable after that: close it).
#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <tuple>

#include "base/clock.h"

namespace corvane {

// `op` must not throw its error (give it as_tuple), or a failure would wait for the deadline.
// The deadline gives asio::error::timed_out.
template <class... Values>
asio::awaitable<std::tuple<asio::error_code, Values...>> beforeDeadline(
    asio::awaitable<std::tuple<asio::error_code, Values...>> op, base::clock& clock, base::timePoint deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto race = std::move(op) || clock.sleepUntil(deadline);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return std::tuple<asio::error_code, Values...>{asio::error::timed_out, Values{}...};
    co_return std::get<0>(std::move(outcome));
}

}  // namespace corvane
