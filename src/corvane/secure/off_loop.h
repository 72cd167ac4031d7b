// Runs blocking or CPU-heavy work (a child process, file reads, a certificate store, the relay's TLS
// handshakes and key agreements) on a small pool of threads and resumes the caller on its own
// executor, so the event loop never waits for it.
#pragma once

#include <asio.hpp>

#include <type_traits>

namespace corvane {

// The process's pool for that work; two threads, started on first use.
[[nodiscard]] asio::thread_pool& blockingPool();

// Calls `work` on the pool and hands its value back on the awaiting coroutine's executor. The value
// type must be default-constructible.
template <class Work>
asio::awaitable<std::invoke_result_t<Work>> offLoop(Work work) {
    using value = std::invoke_result_t<Work>;
    // The caller's context counts the work as its own, so its run() does not end while it is away.
    auto caller = co_await asio::this_coro::executor;
    auto home = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    auto onPool = asio::co_spawn(
        blockingPool(), [work = std::move(work), home]() -> asio::awaitable<value> { co_return work(); }, asio::use_awaitable);
    co_return co_await std::move(onPool);
}

}  // namespace corvane
