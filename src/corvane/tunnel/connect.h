// The connect command: a loopback TCP listener whose every connection is carried to the server's
// tunnel port, with readiness and path changes reported as JSON lines on standard output.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/io_context.hpp>
// clang-format on
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane {

// One event line: {"event":...,"address":...,"path":...}, empty fields left out.
struct connectEvent {
    std::string event;    // "ready" or "path"
    std::string address;  // the listener's address, in "ready"
    std::string path;     // "relay" or "direct", in "path"
};

// The line as written: compact JSON, keys in the order above, and a line feed.
[[nodiscard]] std::string connectEventLine(const connectEvent& e);

// Writes the event's line to standard output in one write, whole beside any other event line;
// write errors are ignored.
void emitConnectEvent(const connectEvent& e);

// The node's path callback: remembers the last path text and emits a "path" event each time the
// text differs from it (always on the first call).
class pathReporter {
public:
    explicit pathReporter(std::function<void(const connectEvent&)> emit) : emit_(std::move(emit)) {}
    void operator()(std::string_view path);

private:
    std::mutex mu_;
    std::string last_;
    std::function<void(const connectEvent&)> emit_;
};

// Runs the command on `io`. The listen text, the tunnel port (1 to 65535) and the address are
// checked in this order before anything touches the network: "connect listener must be loopback",
// "invalid tunnel port", "not a corvane address". Then it builds and starts a node, joins the server,
// sends a call-me-maybe, proves with one test connection that the tunnel port answers, listens,
// emits "ready" and carries every accepted connection. Returns only on failure, with the error that
// ended it, after closing the listener and the node (which ends the node's readers without a word
// of their own, so the returned error is the one the user sees); the node is left for the process
// to end.
[[nodiscard]] base::status runConnect(asio::io_context& io, const std::string& address, const std::string& listen,
                                      std::int64_t port);

}  // namespace corvane
