#include "ControlPorts.h"
#include "PluginInstance.h"

#include <cstring>

namespace tamberly {

namespace {

// By the bit pattern, so that no compiler setting can make NaN compare as a number.
bool isNaN(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7fffffffu) > 0x7f800000u;
}

} // namespace

void PluginInstance::applyControls()
{
    for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
        const float* port = controlInputs[r];
        if (port == nullptr) {
            continue;
        }
        // Read once through volatile: the host may change the value while we look at it.
        const float value = *static_cast<const volatile float*>(port);
        if (isNaN(value)) {
            continue;
        }
        const ControlPortSpec& row = kControlPorts[r];
        const float clamped = value < row.minimum ? row.minimum : (value > row.maximum ? row.maximum : value);
        if (controlSeen[r] && lastControlValues[r] == clamped) {
            continue;
        }
        controlSeen[r] = true;
        lastControlValues[r] = clamped;
        (engine.*row.setter)(clamped);
    }
}

} // namespace tamberly
