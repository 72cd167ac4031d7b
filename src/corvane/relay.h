// The relay server: accepts nodes, learns their keys and forwards frames between them by key.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane {

// Runs the `relay` command: TCP listener and discovery responder on `listen` (host:port, an empty host
// meaning every address). Returns only on failure, with the error that ended it.
[[nodiscard]] base::status runRelay(const std::string& listen);

}  // namespace corvane
