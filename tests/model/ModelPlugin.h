#pragma once

// The reference model of one plug-in instance as a host drives it: the rate guard of instantiate,
// the control pass, activate, and run with its guard, flush-to-zero, control pass, gate timeout
// and gate. Ports are plain pointers here; there is no descriptor.
#include "ModelEngine.h"
#include "ModelGate.h"

#include <cstdint>
#include <memory>

namespace tamberly::model {

struct Plugin {
    Engine engine;
    const float* audioInputs[2] = {nullptr, nullptr};
    float* audioOutputs[2] = {nullptr, nullptr};
    const float* controlInputs[3] = {nullptr, nullptr, nullptr}; // speed, depth, input
    float lastControlValues[3] = {0.0f, 0.0f, 0.0f};
    bool controlSeen[3] = {false, false, false};
    Gate gate;

    // Null for a rate the plug-in does not serve: not finite, below 200 Hz (the shortest tap must
    // be at least a sample) or above 1,536,000 Hz, tested before the rate is narrowed to a float.
    static std::unique_ptr<Plugin> instantiate(double sampleRate);

    void activate();
    void run(std::uint32_t sampleCount);
    void applyControls();
};

} // namespace tamberly::model
