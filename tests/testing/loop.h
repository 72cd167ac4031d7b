// Driving a test's event loop from the test's own thread: until a condition holds, a coroutine to its
// end, or until nothing more is ready. Every limit is real time and only keeps a broken build from
// hanging (it measures nothing), so the default is generous for a loaded sanitizer build. They live
// in the global namespace so the tests of every layer (base, wg, netstack, corvane) reach them alike.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

inline constexpr std::chrono::milliseconds loopLimit = std::chrono::seconds(60);

// Runs handlers until `done()` holds; false when it does not within `limit`. The condition is
// checked after every handler, so the loop stops at the first moment it holds.
template <class Pred>
bool runUntil(asio::io_context& io, Pred&& done, std::chrono::milliseconds limit = loopLimit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        io.restart();
        // Out of work: whatever `done` waits for happens on another thread.
        if (io.run_one_for(std::chrono::milliseconds(10)) == 0 && io.stopped())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs handlers for `span` of real time, for checks that something does not happen.
inline void runFor(asio::io_context& io, std::chrono::milliseconds span) {
    io.restart();
    io.run_for(span);
}

// Runs handlers until `count` stands still over a whole `quiet` span of real time: for work that
// goes on until something outside fills up, such as a writer against a peer that does not read.
template <class Count>
void runUntilStill(asio::io_context& io, const Count& count, std::chrono::milliseconds quiet) {
    for (Count last = count;; last = count) {
        runFor(io, quiet);
        if (count == last) return;
    }
}

// Runs every handler that is ready, and those they make ready, without waiting for anything new.
inline void settle(asio::io_context& io) {
    do io.restart();
    while (io.poll() > 0);
}

// Runs `task` until it ends; its result, or nothing when it has not ended within `limit` (the task is
// then left on the loop; its result, should it come later, goes nowhere). A fault in it goes on up.
template <class T>
std::optional<T> finish(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = loopLimit) {
    auto out = std::make_shared<std::optional<T>>();
    // Through a coroutine of our own: co_spawn's handler would need a default-constructible T.
    auto keep = [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> into) -> asio::awaitable<void> {
        into->emplace(co_await std::move(t));
    };
    asio::co_spawn(io, keep(std::move(task), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    runUntil(io, [&] { return out->has_value(); }, limit);
    return std::move(*out);
}

// Whether `task` ended within `limit`.
inline bool finish(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds limit = loopLimit) {
    auto ended = std::make_shared<bool>(false);
    asio::co_spawn(io, std::move(task), [ended](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        *ended = true;
    });
    runUntil(io, [&] { return *ended; }, limit);
    return *ended;
}

// Runs `task` to its end and hands back its result; one that has not ended within `limit` fails the
// test with an exception.
template <class T>
T runTask(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = loopLimit) {
    auto out = finish(io, std::move(task), limit);
    if (!out) throw std::runtime_error("the task did not end within its limit");
    return std::move(*out);
}
