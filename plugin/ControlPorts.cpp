#include "ControlPorts.h"

namespace tamberly {

constexpr ControlPortSpec kControlPorts[kControlPortCount] = {
    {PortSpeed, "speed", 0.0f, 10.0f, 5.0f, &ChorusEngine::setSpeed},
    {PortDepth, "depth", 0.0f, 10.0f, 5.0f, &ChorusEngine::setDepth},
    {PortInput, "input", 0.0f, 1.0f, 0.0f, &ChorusEngine::setInputMode},
};

namespace {

// A row left out when kControlPortCount grew is all zeros: port 0 and no symbol. (Its null
// setter is left to the table test: some builds cannot compare member pointers at compile time.)
constexpr bool everyRowServesItsPort()
{
    for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
        const ControlPortSpec& row = kControlPorts[r];
        if (row.portIndex != PortSpeed + r || row.symbol == nullptr ||
            !(row.minimum <= row.defaultValue && row.defaultValue <= row.maximum)) {
            return false;
        }
    }
    return true;
}
static_assert(everyRowServesItsPort(), "kControlPorts needs one complete row per control port, in port order");

} // namespace

} // namespace tamberly
