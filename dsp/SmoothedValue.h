#pragma once

#include "ChorusStep.h"

#include <cmath>

namespace tamberly {

// One parameter that glides exponentially towards its target, one step per sample.
// `coefficient` is the part of the remaining distance left after a step.
class SmoothedValue {
public:
    float timeMs = 20.0f;
    float coefficient = 0.99895889f; // 20 ms at 48 kHz
    float target = 0.0f;
    float current = 0.0f;

    // Setup only (instantiate): one expf. A non-positive time makes the next step land on the target.
    void setSampleRate(float rate)
    {
        if (timeMs > 0.0f) {
            const float samples = rate * timeMs;
            coefficient = std::exp(-999.99994f / samples);
        } else {
            coefficient = 0.0f;
        }
    }

    void reset() { current = target; }

    // Audio thread: one sample's step, the value after it (FrameArithmetic::smootherStep). The
    // step ends on the target exactly once it stops moving, or once the distance before it is
    // below 1e-7, so a settled smoother holds a constant value.
    float step()
    {
        current = kFrameArithmetic.smootherStep(current, target, coefficient);
        return current;
    }
};

} // namespace tamberly
