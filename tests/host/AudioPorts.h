#pragma once

// The audio ports as the bundle declares them. Index and direction are the library's; the
// symbols and the stereo groups are the bundle's own choice.
#include "ControlPorts.h"
#include "Ports.h"

#include <cstdint>
#include <iterator>

namespace tamberly::test {

struct AudioPort {
    std::uint32_t index;
    const char* symbol;
    bool isInput;
    const char* group;   // fragment of the plug-in URI
    const char* channel; // port-groups designation
};

inline constexpr AudioPort kAudioPorts[] = {
    {PortInLeft, "in_left", true, "#in", "left"},
    {PortInRight, "in_right", true, "#in", "right"},
    {PortOutLeft, "out_left", false, "#out", "left"},
    {PortOutRight, "out_right", false, "#out", "right"},
};
static_assert(std::size(kAudioPorts) + kControlPortCount == kPortCount,
              "every port has its row here or in kControlPorts");

} // namespace tamberly::test
