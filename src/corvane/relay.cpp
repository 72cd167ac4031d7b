// The relay server: accepting loop, client table and forwarding.
#include "corvane/relay.h"

namespace corvane {

base::status runRelay(const std::string& listen) {
    (void)listen;
    return base::fail("relay: not built yet");
}

}  // namespace corvane
