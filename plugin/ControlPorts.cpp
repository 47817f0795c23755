#include "ControlPorts.h"

namespace tamberly {

const ControlPortSpec kControlPorts[kControlPortCount] = {
    {PortSpeed, "speed", 0.0f, 10.0f, 5.0f, &ChorusEngine::setSpeed},
    {PortDepth, "depth", 0.0f, 10.0f, 5.0f, &ChorusEngine::setDepth},
    {PortInput, "input", 0.0f, 1.0f, 0.0f, &ChorusEngine::setInputMode},
};

} // namespace tamberly
