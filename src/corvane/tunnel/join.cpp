// The join proof, the server's join handler and the client's join loop.
#include "corvane/tunnel/join.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <memory>
#include <string>
#include <variant>

#include "base/crypto.h"
#include "base/line_limiter.h"
#include "corvane/node/limits.h"
#include "corvane/relay/frame.h"

namespace corvane {

base::bytes32 meowProof(const key& psk, const key& client) { return base::hmacSha256(psk.bytes, client.bytes); }

node::meowHandler joinHandler(node& n, const key& psk, logFn log) {
    // Anyone who knows the address can join, and anyone at all can send wrong proofs: both are bounded.
    n.forgetSilentPeers(serverPeerSilence, serverMaxPeers);
    auto lines = std::make_shared<base::lineLimiter>(n.clock(), logLinesPerKey, logLinesInAll, logLineWindow, logLineKeys);
    return [&n, psk, log = std::move(log), lines](const key& src, std::span<const std::uint8_t> proof) -> asio::awaitable<void> {
        const key client = src;
        const auto source = client.string();
        auto expected = meowProof(psk, client);
        if (!base::constantTimeEqual(proof, expected)) {
            lines->write(source, "ignoring meow from " + client.shortString() + ": wrong proof", log);
            co_return;
        }
        if (auto added = n.addPeer(client, psk); !added) {
            lines->write(source, "add peer " + client.shortString() + ": " + added.error().message(), log);
            co_return;
        }
        (void)co_await n.send(frameMeowed, client, {});  // a lost answer is redrawn by the client's next request
        lines->write(source, "peer " + client.shortString() + " joined", log);
        // Its failures are ignored inside, so nothing waits for it.
        asio::co_spawn(co_await asio::this_coro::executor, n.sendCallMe(client), asio::detached);
    };
}

asio::awaitable<base::status> joinServer(node& n, const cvAddr& server, joinForm form, base::clock& clock) {
    using namespace asio::experimental::awaitable_operators;
    using asio::experimental::as_tuple;
    const auto proof = meowProof(server.psk, n.pub());
    base::ticker tick(clock, joinTick);
    const auto deadline = clock.now() + joinDeadline;
    auto noAnswer = [form] {
        return base::fail(form == joinForm::dial ? "no answer from server (wrong address, or server offline)"
                                                 : "peer did not answer");
    };
    for (;;) {
        auto sent = co_await n.send(frameMeow, server.pub, proof);
        if (!sent && form == joinForm::connect) co_return sent;
        for (bool again = false; !again;) {
            // The deadline is raced first, so at the very moment of a tick it wins.
            auto race = clock.sleepUntil(deadline) || tick.next() || n.meowed.async_receive(as_tuple(asio::use_awaitable));
            auto outcome = co_await std::move(race);
            switch (outcome.index()) {
                case 0:
                    if (std::get<0>(outcome)) co_return noAnswer();
                    break;  // cancelled: never happens, as the race has no other canceller
                case 1:
                    again = true;
                    break;
                default: {
                    auto [ec, from] = std::get<2>(outcome);
                    if (ec) {
                        // The node was closed: no answer can come any more.
                        (void)co_await clock.sleepUntil(deadline);
                        co_return noAnswer();
                    }
                    if (from == server.pub) co_return base::status{};
                    again = true;  // someone else's acknowledgement: ask again at once
                }
            }
        }
    }
}

}  // namespace corvane
