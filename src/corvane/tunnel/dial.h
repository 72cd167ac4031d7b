// The dial command: the client side whose standard input and output become one TCP connection to
// the server's tunnel port.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/io_context.hpp>
// clang-format on
#include <chrono>
#include <cstdint>
#include <string>

#include "corvane/tunnel/tunnel_conn.h"

namespace corvane {

// Runs the command on `io`: parses the connection address, builds and starts a node, joins the
// server, sends a call-me-maybe, dials the server's tunnel address at `port` modulo 65536 and pipes
// the connection to standard input and output. Every failure is a fatal line; returns once the
// connection is over, with the node still running: the process is meant to end right after.
void dial(asio::io_context& io, std::string address, std::int64_t port, bool verbose);

}  // namespace corvane
