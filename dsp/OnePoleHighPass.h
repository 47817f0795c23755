#pragma once

#include "ChorusStep.h"

#include <cmath>

namespace tamberly {

// First-order high-pass with its corner at 200 Hz at every rate: y = a*y' + b*(x - x').
class OnePoleHighPass {
public:
    float a = 0.0f;
    float b = 0.5f;
    float lastOutput = 0.0f;
    float lastInput = 0.0f;

    // Setup only: -2*pi*200 in single precision, divided by the rate before the exponential.
    void setSampleRate(float rate)
    {
        a = std::exp(-1256.6371f / rate);
        b = (a + 1.0f) * 0.5f;
    }

    void reset()
    {
        lastOutput = 0.0f;
        lastInput = 0.0f;
    }

    // Audio thread: one sample through the filter (FrameArithmetic::highPassStep).
    float step(float x) { return FrameArithmetic<ScalarOps>::highPassStep(x, lastInput, lastOutput, a, b); }
};

} // namespace tamberly
