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
    const ControlPortSpec& spec = kControlPorts[row];
    const float clamped = value < spec.minimum ? spec.minimum : (value > spec.maximum ? spec.maximum : value);
    if (controlSeen[row] && lastControlValues[row] == clamped) {
        return;
    }
    controlSeen[row] = true;
    lastControlValues[row] = clamped;
    (engine.*spec.setter)(clamped);
}

} // namespace tamberly
