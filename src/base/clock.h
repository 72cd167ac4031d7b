// The clock that every rule measured in seconds reads: the real monotonic clock in the program, a
// manual one in tests, so that a test of a 15-second rule does not sleep for 15 seconds.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
// clang-format on
#include <chrono>
#include <cstddef>
#include <map>

namespace base {

using steadyClock = std::chrono::steady_clock;
using timePoint = steadyClock::time_point;
using duration = steadyClock::duration;

class clock {
public:
    virtual ~clock() = default;
    [[nodiscard]] virtual timePoint now() const = 0;
    // Waits until the clock reads `at` or later (returns at once when it already does). Returns false
    // when the wait was cancelled first, for example as the losing side of a race; it never throws
    // for that, so it can be raced with other non-throwing operations.
    [[nodiscard]] virtual asio::awaitable<bool> sleepUntil(timePoint at) = 0;
    [[nodiscard]] asio::awaitable<bool> sleepFor(duration d);
};

// The process's monotonic clock, with Asio's steady timers.
[[nodiscard]] clock& systemClock();

// A clock that moves only when a test moves it. Sleepers due by the new time are woken in the order
// of their deadlines; their coroutines resume when the test next runs the io_context. Destroying the
// clock ends its sleepers' waits as cancelled.
class manualClock final : public clock {
public:
    // Starts far from the steady clock's epoch so that "never" stays distinguishable from "now".
    explicit manualClock(timePoint start = timePoint{} + std::chrono::hours(24));
    ~manualClock() override;
    manualClock(const manualClock&) = delete;
    manualClock& operator=(const manualClock&) = delete;

    [[nodiscard]] timePoint now() const override { return now_; }
    [[nodiscard]] asio::awaitable<bool> sleepUntil(timePoint at) override;
    void advance(duration d);
    void set(timePoint t);
    // How many coroutines sleep on this clock.
    [[nodiscard]] std::size_t sleepers() const { return sleepers_.size(); }

private:
    struct sleeper;
    timePoint now_;
    std::multimap<timePoint, sleeper*> sleepers_;
};

// Ticks every `period` from its creation; keeps at most one tick waiting, so a slow consumer gets
// one tick at once and then the schedule resumes, without a burst of missed ticks.
class ticker {
public:
    ticker(clock& c, duration period);
    // Waits for the next tick; false when cancelled first.
    [[nodiscard]] asio::awaitable<bool> next();

private:
    clock& clock_;
    duration period_;
    timePoint due_;
};

}  // namespace base
