// Running a command's task on the loop, and dialing a TCP target.
#include "corvane/tunnel/runner.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on

#include "corvane/net/endpoint.h"

namespace corvane {

using asio::experimental::as_tuple;

asio::awaitable<base::result<asio::ip::tcp::socket>> dialTarget(std::string target) {
    auto parts = splitHostPort(target);
    if (!parts) co_return base::fail(base::wrap("dial tcp", parts.error()));
    auto fail = [&](std::error_code ec) { return base::fail(base::wrap("dial tcp " + target, base::error(ec))); };
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    const std::string host = parts->first.empty() ? "localhost" : parts->first;
    auto [rec, results] = co_await resolver.async_resolve(host, parts->second, as_tuple(asio::use_awaitable));
    if (rec) co_return fail(rec);
    asio::ip::tcp::socket s(ex);
    auto [cec, ep] = co_await asio::async_connect(s, results, as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return fail(cec);
    asio::error_code ignored;
    s.set_option(asio::ip::tcp::no_delay(true), ignored);  // small exchanges through the tunnel stay prompt
    co_return s;
}

}  // namespace corvane
