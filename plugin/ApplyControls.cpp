#include "ControlPorts.h"
#include "PluginInstance.h"

#include <cstring>

namespace tamberly {

void PluginInstance::applyReading(std::uint32_t row)
{
    const std::uint32_t bits = static_cast<std::uint32_t>(lastReadingBits[row]);
    // By the bit pattern, so that no compiler setting can make NaN compare as a number.
    if ((bits & 0x7fffffffu) > 0x7f800000u) {
        return;
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    const ControlPortSpec& port = kControlPorts[row];
    const float clamped = value < port.minimum ? port.minimum : (value > port.maximum ? port.maximum : value);
    if (controlSeen[row] && lastControlValues[row] == clamped) {
        return;
    }
    controlSeen[row] = true;
    lastControlValues[row] = clamped;
    (engine.*port.setter)(clamped);
}

} // namespace tamberly
