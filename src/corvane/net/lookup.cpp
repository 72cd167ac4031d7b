// A TCP name lookup on Asio's resolver that a deadline can abandon.
#include "corvane/net/lookup.h"

namespace corvane {

asio::awaitable<base::result<asio::ip::tcp::resolver::results_type>> lookupTcp(std::string host, std::string service,
                                                                               base::clock& clock,
                                                                               base::timePoint deadline) {
    using results = asio::ip::tcp::resolver::results_type;
    using answer = std::pair<asio::error_code, results>;
    // The resolver lives as long as its lookup, which may outlive this coroutine.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(co_await asio::this_coro::executor);
    auto start = [&](std::function<void(answer)> done) {
        resolver->async_resolve(host, service, [resolver, done = std::move(done)](asio::error_code ec, results r) {
            done({ec, std::move(r)});
        });
    };
    auto got = co_await answerBefore<answer>(start, clock, deadline);
    if (!got) co_return base::fail("i/o timeout");
    if (got->first) co_return base::fail(base::error(got->first));
    co_return std::move(got->second);
}

}  // namespace corvane
