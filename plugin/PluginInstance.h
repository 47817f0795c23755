#pragma once

#include "ChorusEngine.h"
#include "Ports.h"
#include "SilenceGate.h"

namespace tamberly {

// The record behind the host's handle. Port pointers are borrowed from the host and only
// dereferenced inside activate and run.
struct PluginInstance {
    ChorusEngine engine;
    const float* audioInputs[2] = {nullptr, nullptr};
    float* audioOutputs[2] = {nullptr, nullptr};
    const float* controlInputs[kControlPortCount] = {nullptr, nullptr, nullptr};
    float lastControlValues[kControlPortCount] = {0.0f, 0.0f, 0.0f};
    bool controlSeen[kControlPortCount] = {false, false, false};
    SilenceGate gate;

    // Reads every connected control once, ignores NaN, clamps to the port's range and calls the
    // engine setter only when the clamped value differs from the one last applied.
    void applyControls();
};

} // namespace tamberly
