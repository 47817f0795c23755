#pragma once

#include <cstdint>

namespace tamberly {

class ChorusEngine;

// The float nearest to 1e-4. A sample is silent when its magnitude is at most this; NaN and
// infinities are never silent, zeros and subnormals always are.
constexpr float silenceLevel = 1e-4f;

// Stops the engine once input and output have both been silent for the timeout, copying the
// input straight to the output until the first frame above the silence level.
// Threading: setSampleRate at instantiation, reset in activate, the rest on the audio thread.
class SilenceGate {
public:
    float sampleRate = 48000.0f;
    float timeoutSeconds = 0.0f;
    std::uint64_t thresholdSamples = 0; // 0 switches the gate off
    std::uint64_t silentSamples = 0;
    bool isSilent = false;

    void setSampleRate(float rate);
    void setTimeout(float seconds);
    void reset();

    // Frames at the start (end) of both channels in which both samples are silent; m >= 1.
    static std::uint64_t countLeadingSilent(const float* channel0, const float* channel1, std::uint64_t m);
    static std::uint64_t countTrailingSilent(const float* channel0, const float* channel1, std::uint64_t m);

    // One host block of n >= 1 frames: copies a closed gate's leading silence, runs the engine
    // over the rest, and counts the silence that ends the block.
    void processBlock(ChorusEngine& engine, const float* const inputs[2], float* const outputs[2],
                      std::uint32_t n);

private:
    void updateThreshold();
    static void copyThrough(const float* const inputs[2], float* const outputs[2], std::uint64_t frames);
};

} // namespace tamberly
