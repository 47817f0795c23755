#pragma once

#include "ChorusEngine.h"
#include "SilenceSample.h"

#include <cstdint>
#include <cstring>

namespace tamberly {

// The compiled form of the gate's scans and copies that this process runs. On x86-64 the loader
// picks one of two once, from what the processor offers; elsewhere there is one.
enum class GateScan : std::uint8_t {
    Portable,    // plain C++ vectors of any other processor
    X86Baseline, // x86-64 without AVX2: 128-bit SSE2
    X86Avx2,     // x86-64 with AVX2: 256-bit
    AArch64Neon, // AArch64: 128-bit NEON
};

const char* nameOf(GateScan scan);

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

    // thresholdSamples is always what sampleRate and timeoutSeconds give: both change only here.
    void setSampleRate(float rate);
    // Every run passes the same timeout, so the threshold is only worked out again when the
    // timeout's bits change; an unchanged threshold of 0 still resets the gate on every call.
    void setTimeout(float seconds)
    {
        std::uint32_t now, before;
        std::memcpy(&now, &seconds, sizeof now);
        std::memcpy(&before, &timeoutSeconds, sizeof before);
        if (now != before) {
            timeoutSeconds = seconds;
            updateThreshold();
        } else if (thresholdSamples == 0) {
            reset();
        }
    }
    void reset();

    // Frames at the start (end) of both channels in which both samples are silent; m >= 1.
    static std::uint64_t countLeadingSilent(const float* channel0, const float* channel1, std::uint64_t m);
    static std::uint64_t countTrailingSilent(const float* channel0, const float* channel1, std::uint64_t m);

    // One host block of n >= 1 frames: copies a closed gate's leading silence, runs the engine
    // over the rest, and counts the silence that ends the block.
    void processBlock(ChorusEngine& engine, const float* const inputs[2], float* const outputs[2],
                      std::uint32_t n)
    {
        if (!isSilent) {
            processSpan(engine, inputs, outputs, 0, n);
            return;
        }
        processClosedBlock(engine, inputs, outputs, n);
    }

    // What the scans and copies of this process run on.
    static GateScan activeScan();

private:
    void updateThreshold();
    // A closed gate's block of n >= 1 frames: the frames at its start that are silent in both
    // channels, copied from input to output; returns their number.
    static std::uint64_t copyLeadingSilence(const float* const inputs[2], float* const outputs[2],
                                            std::uint32_t n);
    // The engine over frames first ... first + m - 1 (m >= 1), and the count of silence after it.
    // Inline, so that run pays no call for the common case: a span whose last left input is loud
    // ends in audio, and the count restarts at 0 whatever the output holds. 0 never reaches a
    // threshold (which is 0 or at least 1), so neither the right input nor the output is scanned.
    void processSpan(ChorusEngine& engine, const float* const inputs[2], float* const outputs[2],
                     std::uint64_t first, std::uint64_t m)
    {
        if (!silence::isSilentSample(inputs[0][first + m - 1])) {
            engine.process(inputs[0] + first, inputs[1] + first, outputs[0] + first, outputs[1] + first,
                           static_cast<std::uint32_t>(m));
            silentSamples = 0;
            return;
        }
        processQuietEndedSpan(engine, inputs, outputs, first, m);
    }
    // A closed gate's block, out of line so that an open gate's block keeps its registers: the
    // leading silence copied, then the engine over the rest once a frame is above the level.
    void processClosedBlock(ChorusEngine& engine, const float* const inputs[2], float* const outputs[2],
                            std::uint32_t n);
    // The same for a span whose last left input is silent.
    void processQuietEndedSpan(ChorusEngine& engine, const float* const inputs[2], float* const outputs[2],
                               std::uint64_t first, std::uint64_t m);
};

} // namespace tamberly
