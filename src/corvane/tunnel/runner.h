// What the tunnel commands share around their event loop: running one task to its end, dialing a
// TCP host:port text, and keeping what the process's last moments still use.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
// clang-format on
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/error.h"

namespace corvane {

// Runs `task` on `io` until it has finished and returns its result; other tasks of the loop stay as
// they are. An exception from the task is a fault of ours and goes on up.
template <class T>
T runToEnd(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr fault;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        fault = e;
        if (!e) out.emplace(std::move(v));
        io.stop();
    });
    io.restart();
    io.run();
    if (fault) std::rethrow_exception(fault);
    if (!out) throw std::logic_error("the loop ran out of work before its task ended");
    return std::move(*out);
}

inline void runToEnd(asio::io_context& io, asio::awaitable<void> task) {
    auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
        co_await std::move(t);
        co_return true;
    };
    (void)runToEnd(io, wrapped(std::move(task)));
}

// Left alive on purpose: the process ends right after its command's runner returns, and the node's
// tasks, still suspended on the loop, keep pointing at it. Nothing is torn down before the end: the
// program never stops a node's tasks, so node::shutdown() (close, then wait for every task) would only
// put a wait and a changed ending before the exit. Whatever must free a node shuts it down first.
template <class T>
void keepUntilExit(std::unique_ptr<T> p) {
    (void)p.release();
}

// A TCP connection to a host:port text (an empty host is this machine), with the system's own time
// limit. Errors read "dial tcp <target>: <cause>".
asio::awaitable<base::result<asio::ip::tcp::socket>> dialTarget(std::string target);

}  // namespace corvane
