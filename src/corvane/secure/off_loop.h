// Runs blocking or CPU-heavy work (a child process, file reads, a certificate store, the relay's TLS
// handshakes and key agreements) on a small pool of threads and resumes the caller on its own
// executor, so the event loop never waits for it.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <exception>
#include <type_traits>

namespace corvane {

// The process's pool for that work; two threads, started on first use.
[[nodiscard]] asio::thread_pool& blockingPool();

// Waits until every job handed to the pool before the call has finished, its hand-back to the
// caller's loop included; false when that takes longer than `limit`. Whoever destroys an event loop
// that handed work to the pool calls this first: a job that finishes later posts to a loop that is gone.
bool waitForBlockingWork(std::chrono::milliseconds limit);

// Calls `work` on the pool and hands its value back on the awaiting coroutine's executor; an
// exception it throws is thrown there. The value type must be default-constructible.
template <class Work>
asio::awaitable<std::invoke_result_t<Work>> offLoop(Work work) {
    using value = std::invoke_result_t<Work>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, value)>(
        [](auto handler, Work job) {
            // The caller's loop counts the job as its own work, so its run() does not end while the job
            // is away. Once the result is posted the loop may run it and be gone at once, so the pool
            // thread touches nothing of the loop after the post: the count is let go on the loop.
            auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(blockingPool(), [job = std::move(job), handler = std::move(handler), guard = std::move(guard)]() mutable {
                std::exception_ptr fault;
                value v{};
                try {
                    v = job();
                } catch (...) {
                    fault = std::current_exception();
                }
                auto home = guard.get_executor();
                asio::post(home, [handler = std::move(handler), guard = std::move(guard), fault, v = std::move(v)]() mutable {
                    guard.reset();
                    std::move(handler)(fault, std::move(v));
                });
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace corvane
