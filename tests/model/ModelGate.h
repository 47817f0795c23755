#pragma once

// The reference model of the silence gate: once input and output have both stayed at or below the
// silence level for the timeout, the input is copied straight to the output and the engine stands
// still, until the first frame above the level. Plain scans, one sample at a time.
#include "ModelEngine.h"

#include <cstdint>

namespace tamberly::model {

// The single float nearest to 1e-4; a sample is silent when its magnitude is at most this.
constexpr float kSilenceLevel = 1e-4f;

struct Gate {
    float sampleRate = 48000.0f;
    float timeoutSeconds = 0.0f;
    std::uint64_t thresholdSamples = 0; // 0 switches the gate off
    std::uint64_t silentSamples = 0;    // silent frames, input and output, ending what was processed
    bool isSilent = false;              // closed

    void setSampleRate(float rate);
    void setTimeout(float seconds);
    void reset();

    // Frames at the start (end) of the two channels in which both samples are silent; m >= 1.
    static std::uint64_t countLeadingSilent(const float* channel0, const float* channel1, std::uint64_t m);
    static std::uint64_t countTrailingSilent(const float* channel0, const float* channel1, std::uint64_t m);

    // One host block of n >= 1 frames.
    void processBlock(Engine& engine, const float* const inputs[2], float* const outputs[2], std::uint32_t n);

private:
    void updateThreshold();
};

} // namespace tamberly::model
