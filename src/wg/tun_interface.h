// The engine's network-interface seam: what the device hands decrypted packets to, and how it says
// that a full outbound queue has room again.
#pragma once

#include <cstdint>
#include <span>

namespace wg {

// Implemented by the network stack above the device (a user-space TCP/IP stack here, a recorder in
// tests). Both calls come on the device's executor, never from another thread.
class tunInterface {
public:
    virtual ~tunInterface() = default;

    // One decrypted inbound IP packet whose source the peer's allowed addresses admit; the span is valid
    // only during the call. It runs inside the device's batch of received datagrams, with the device's
    // time frozen for the whole batch, so every packet of a batch sees the same `now`. It may call back
    // into the device: send packets (which queue and leave after the batch), or even close or destroy
    // the device, which checks after each datagram that it is still alive.
    virtual void deliver(std::span<const std::uint8_t> ipPacket) = 0;

    // The device has room again after sendPackets() returned false: every peer's data queue has fallen to
    // half of its high-water mark. Called once per full episode, later on the loop (after the sender has
    // handed a batch to the transport, or posted after close() or a configuration change), never from
    // inside sendPackets(), so the interface may send at once from here. The default ignores it.
    virtual void resumeOutput() {}
};

}  // namespace wg
