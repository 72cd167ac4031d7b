// The secure authorize function, step by step, and the re-check task.
#include "corvane/secure/secure_authorize.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <array>
#include <optional>

#include "base/crypto.h"
#include "base/x25519.h"
#include "corvane/identity/key.h"
#include "corvane/relay/source_address.h"
#include "corvane/secure/account_gate.h"
#include "corvane/secure/before_deadline.h"
#include "corvane/secure/login_rate.h"
#include "corvane/secure/off_loop.h"
#include "corvane/secure/packet.h"

namespace corvane {

namespace {

using asio::experimental::as_tuple;

constexpr std::size_t proofSize = 32;

base::error unauthorized() { return base::error("unauthorized"); }

// What every login and re-check of one relay shares: where and how to ask, and the bounds on asking.
struct accountState {
    accountState(std::string api, base::duration interval, sessionCheckFn check, accountLimits limits)
        : api(std::move(api)), interval(interval), check(std::move(check)), limits(limits),
          gate(limits.requestsAtOnce), rate(limits.loginBurstPerSource, limits.loginsPerSecondPerSource) {}
    std::string api;
    base::duration interval;
    sessionCheckFn check;
    accountLimits limits;
    accountGate gate;
    loginRate rate;
};

// Wipes the login's secrets on every way out.
struct secrets {
    base::bytes32 ephemeral{};
    base::bytes32 shared{};
    ~secrets() {
        base::wipe(ephemeral);
        base::wipe(shared);
    }
};

asio::awaitable<void> recheck(std::shared_ptr<trackedConn> c, std::shared_ptr<accountState> st, relayLogin login) {
    using namespace asio::experimental::awaitable_operators;
    auto& clock = c->clock();
    auto next = clock.now() + st->interval;
    std::optional<base::timePoint> silentSince;  // start of the first unanswered check in a row
    for (;;) {
        auto race = clock.sleepUntil(next) || c->waitDone();
        auto woke = co_await std::move(race);
        if (woke.index() == 1 || !std::get<0>(woke) || c->done()) co_return;
        auto started = clock.now();
        auto place = st->gate.enter(accountGate::kind::recheck, c->get_executor());
        if (!co_await place.wait() || c->done()) co_return;
        auto asking = st->check(st->api, login.token, login.publicKey);
        auto answer = co_await std::move(asking);
        if (c->done()) co_return;
        if (answer == accountAnswer::yes) {
            silentSince.reset();
            next = clock.now() + st->interval;
            continue;
        }
        // A slow or restarting service says nothing about the node: only a long silence lets it go.
        if (answer == accountAnswer::silent) {
            if (!silentSince) silentSince = started;
            if (clock.now() - *silentSince < st->limits.recheckSilenceLimit) {
                next = clock.now() + st->limits.recheckRetryInterval;
                continue;
            }
        }
        (void)c->close();  // the relay's handler then sees its read fail and unregisters the node
        co_return;
    }
}

// A place among the account requests in flight for a login, waited for no later than the login's deadline.
asio::awaitable<base::result<accountGate::ticket>> loginPlace(trackedConn& c, accountState& st, base::timePoint deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto place = st.gate.enter(accountGate::kind::login, c.get_executor());
    if (!place.granted()) {
        auto race = place.wait() || c.clock().sleepUntil(deadline);
        auto got = co_await std::move(race);
        if (got.index() == 1 || !std::get<0>(got)) co_return base::fail(asio::error::timed_out);
    }
    co_return std::move(place);
}

asio::awaitable<base::result<key>> secureLogin(trackedConn& c, std::shared_ptr<accountState> st) {
    auto deadline = c.clock().now() + loginLimit;
    c.setDeadline(deadline);
    if (auto* tls = c.stream().tls()) {
        // The handshake's key exchange, signature and certificate reload run on the pool: the loop
        // keeps forwarding for the nodes already in.
        auto handshake =
            tls->async_handshake(asio::ssl::stream_base::server, blockingPool().get_executor(), as_tuple(asio::use_awaitable));
        auto raced = beforeDeadline(std::move(handshake), c.clock(), deadline);
        auto [hec] = co_await std::move(raced);
        if (hec) co_return base::fail(hec);
    }

    auto packet = co_await readPacket(c);
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    auto login = decodeLogin(*packet);
    base::wipe(*packet);
    if (!login) co_return std::unexpected(unauthorized());
    auto nodeKey = parseKey(login->publicKey);
    if (!nodeKey) co_return std::unexpected(std::move(nodeKey.error()));

    secrets s;
    base::randomBytes(s.ephemeral);
    // Both scalar multiplications on the pool too.
    auto agreeing = offLoop([&s, &nodeKey]() -> base::result<base::bytes32> {
        auto ephemeralPublic = base::x25519Public(s.ephemeral);
        if (!ephemeralPublic) return ephemeralPublic;
        auto shared = base::x25519(s.ephemeral, nodeKey->bytes);
        if (!shared) return std::unexpected(std::move(shared.error()));
        s.shared = *shared;
        base::wipe(*shared);
        return ephemeralPublic;
    });
    auto ephemeralPublic = co_await std::move(agreeing);
    if (!ephemeralPublic) co_return std::unexpected(std::move(ephemeralPublic.error()));

    std::array<std::uint8_t, 64> challenge;
    std::ranges::copy(*ephemeralPublic, challenge.begin());
    base::randomBytes(std::span(challenge).subspan(32));
    auto [wec, wn] = co_await asio::async_write(c, asio::buffer(challenge), as_tuple(asio::use_awaitable));
    if (wec) co_return base::fail(wec);

    std::array<std::uint8_t, proofSize> proof;
    auto [rec, rn] = co_await asio::async_read(c, asio::buffer(proof), as_tuple(asio::use_awaitable));
    if (rec) co_return base::fail(rec);
    auto want = base::hmacSha256(s.shared, std::span(challenge).subspan(32));
    if (!base::constantTimeEqual(want, proof)) co_return std::unexpected(unauthorized());

    // Each login that gets this far costs the service a request: one source may bring only so many.
    auto remote = c.remoteEndpoint();
    if (!remote || !st->rate.allow(sourceOf(remote->address()), c.clock().now())) co_return std::unexpected(unauthorized());
    {
        auto place = co_await loginPlace(c, *st, deadline);
        if (!place) co_return std::unexpected(std::move(place.error()));
        auto asking = st->check(st->api, login->token, login->publicKey);
        if (co_await std::move(asking) != accountAnswer::yes) co_return std::unexpected(unauthorized());
    }

    std::array<std::uint8_t, 1> ack{1};
    auto [aec, an] = co_await asio::async_write(c, asio::buffer(ack), as_tuple(asio::use_awaitable));
    (void)wn, (void)rn, (void)an;
    if (aec) co_return base::fail(aec);
    c.setDeadline(std::nullopt);

    asio::co_spawn(c.get_executor(), recheck(c.shared_from_this(), std::move(st), std::move(*login)),
                   asio::detached);  // it ends with the connection; a failed check has already closed it
    co_return *nodeKey;
}

}  // namespace

authorizeFn secureAuthorize(std::string api) { return secureAuthorizeInterval(std::move(api), recheckInterval); }

authorizeFn secureAuthorizeInterval(std::string api, base::duration interval, sessionCheckFn check,
                                    accountLimits limits) {
    auto st = std::make_shared<accountState>(std::move(api), interval, std::move(check), limits);
    return [st](trackedConn& c) { return secureLogin(c, st); };
}

}  // namespace corvane
