// Runs blocking work (a child process, file reads, a certificate store) on a small pool of threads
// and resumes the caller on its own executor, so the event loop never waits for it.
#pragma once

#include <asio.hpp>

#include <optional>
#include <type_traits>

namespace corvane {

// The process's pool for blocking work; two threads, started on first use.
[[nodiscard]] asio::thread_pool& blockingPool();

// Calls `work` on the pool and hands its value back on the awaiting coroutine's executor.
template <class Work>
asio::awaitable<std::invoke_result_t<Work>> offLoop(Work work) {
    using value = std::invoke_result_t<Work>;
    auto ex = co_await asio::this_coro::executor;
    std::optional<value> out;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            auto guard = asio::make_work_guard(ex);
            asio::post(blockingPool(), [&, h = std::move(handler), guard = std::move(guard)]() mutable {
                out.emplace(work());
                auto back = guard.get_executor();
                asio::post(back, std::move(h));
            });
        },
        asio::use_awaitable);
    co_return std::move(*out);
}

}  // namespace corvane
