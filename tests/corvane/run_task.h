// Runs one coroutine to its end on a test's io_context and hands back its result.
#pragma once

#include <asio.hpp>

#include <exception>
#include <optional>

namespace corvane {

template <class T>
T runTask(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.restart();
    io.run();
    return std::move(*out);
}

}  // namespace corvane
