#pragma once

#include "ChorusEngine.h"
#include "Ports.h"

#include <cstdint>

namespace tamberly {

// One control port: its binding to the host (index, symbol, range, default, which the bundle
// metadata repeats and a test checks) and the engine setter that receives its clamped value.
struct ControlPortSpec {
    std::uint32_t portIndex;
    const char* symbol;
    float minimum;
    float maximum;
    float defaultValue;
    void (ChorusEngine::*setter)(float);
};

// Row r serves controlInputs[r] of the instance and port 4 + r.
extern const ControlPortSpec kControlPorts[kControlPortCount];

} // namespace tamberly
