// The plain hello: a node tells a plain relay its key by sending the 32 bytes first.
#pragma once

#include <asio.hpp>

#include "base/error.h"
#include "corvane/identity/key.h"
#include "corvane/relay/tracked_conn.h"

namespace corvane {

// The relay side: the first 32 bytes on the connection, within 10 seconds, are its key. Any 32 bytes
// are accepted; a shorter or later hello fails with the read's error.
asio::awaitable<base::result<key>> plainAuthorize(trackedConn& c);

}  // namespace corvane
