// The real clock over Asio's steady timers, the manual clock of tests, and the ticker.
#include "base/clock.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on

namespace base {

asio::awaitable<bool> clock::sleepFor(duration d) { return sleepUntil(now() + d); }

namespace {

class realClock final : public clock {
public:
    [[nodiscard]] timePoint now() const override { return steadyClock::now(); }
    [[nodiscard]] asio::awaitable<bool> sleepUntil(timePoint at) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, at);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return !ec;
    }
};

}  // namespace

clock& systemClock() {
    static realClock c;
    return c;
}

// A sleeper waits on a timer that never expires by itself; the clock "fires" it by cancelling the
// wait after marking it due, which tells a firing apart from an outside cancellation. A sleeper whose
// coroutine is destroyed unregisters itself.
struct manualClock::sleeper {
    manualClock* owner;
    std::multimap<timePoint, sleeper*>::iterator entry;
    asio::steady_timer timer;
    bool due = false;

    ~sleeper() {
        if (owner && !due) owner->sleepers_.erase(entry);
    }
};

manualClock::manualClock(timePoint start) : now_(start) {}

manualClock::~manualClock() {
    for (auto& [at, s] : sleepers_) {
        s->owner = nullptr;
        s->timer.cancel();
    }
}

asio::awaitable<bool> manualClock::sleepUntil(timePoint at) {
    if (at <= now_) co_return true;
    sleeper s{this, {}, asio::steady_timer(co_await asio::this_coro::executor, timePoint::max())};
    s.entry = sleepers_.emplace(at, &s);
    co_await s.timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return s.due;
}

void manualClock::advance(duration d) { set(now_ + d); }

void manualClock::set(timePoint t) {
    now_ = t;
    while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
        auto* s = sleepers_.begin()->second;
        sleepers_.erase(sleepers_.begin());
        s->due = true;
        s->timer.cancel();
    }
}

ticker::ticker(clock& c, duration period) : clock_(c), period_(period), due_(c.now() + period) {}

asio::awaitable<bool> ticker::next() {
    if (!co_await clock_.sleepUntil(due_)) co_return false;
    auto now = clock_.now();
    due_ += period_;
    // Ticks missed while the consumer was busy collapse into the one being delivered now.
    if (due_ <= now) due_ = now + period_ - (now - due_) % period_;
    co_return true;
}

}  // namespace base
