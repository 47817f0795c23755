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
constexpr std::uint32_t kControlPortCount = 3;

} // namespace tamberly
