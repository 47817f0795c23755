#pragma once

#include <cstdint>

namespace tamberly {

// The LV2 port indices; bundle/tamberly.ttl declares the same seven ports.
enum PortIndex : std::uint32_t {
    PortInLeft = 0,
    PortInRight = 1,
    PortOutLeft = 2,
    PortOutRight = 3,
    PortSpeed = 4,
    PortDepth = 5,
    PortInput = 6,
};

constexpr std::uint32_t kPortCount = 7;
// The control ports come last, from PortSpeed on; row r of kControlPorts serves port PortSpeed + r.
constexpr std::uint32_t kControlPortCount = 3;
static_assert(PortSpeed + kControlPortCount == kPortCount, "the control ports are the last ports");

} // namespace tamberly
