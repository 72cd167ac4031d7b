// The relay server: accepts nodes, learns their keys and forwards frames between them by key.
#pragma once

#include <string>

#include <asio.hpp>

#include "base/error.h"
#include "corvane/key.h"
#include "corvane/tracked_conn.h"

namespace corvane {

// The plain hello: the first 32 bytes on the connection, within 10 seconds, are its key.
asio::awaitable<base::result<key>> plainAuthorize(trackedConn& c);

// Runs the `relay` command: TCP listener and discovery responder on `listen` (host:port, an empty host
// meaning every address). Returns only on failure, with the error that ended it.
[[nodiscard]] base::status runRelay(const std::string& listen);

}  // namespace corvane
