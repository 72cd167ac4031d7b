// The transport errors every bind shares.
#include "wg/bind.h"

#include <system_error>

namespace wg {

// Builds two transport errors and recognises them again: the closed error by its code, the
// endpoint error by the absence of a code plus its exact message.
base::error closedError() { return base::error(std::make_error_code(std::errc::bad_file_descriptor)); }

bool isClosedError(const base::error& e) { return e.code() == std::make_error_code(std::errc::bad_file_descriptor); }

base::error wrongEndpointTypeError() { return base::error("wrong endpoint type"); }

bool isWrongEndpointTypeError(const base::error& e) { return !e.code() && e.message() == "wrong endpoint type"; }

}  // namespace wg
