// A loopback port for a server a test or benchmark starts, shared by both so they pick ports alike.
#pragma once

#include <cstdint>

// A loopback port free for both TCP and UDP at the moment of asking: the relay answers discovery
// on the UDP port of its TCP address.
std::uint16_t freePort();
