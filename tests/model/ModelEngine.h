#pragma once

// The reference model of the chorus engine: its state, its set-up and the per-sample signal path,
// written as plainly as possible, one frame at a time on single floats, in the evaluation order
// that defines the plug-in's output. It shares no code with dsp/ or plugin/: it is what the
// recorded vectors in tests/data/vectors are made from, and a change to the sound is made here as
// well as in dsp/ (CONTRIBUTING.md, "Changing the sound").
//
// Every operation rounds to single precision on its own, except where std::fma says fused; the
// build turns contraction off.
#include <cstdint>
#include <vector>

namespace tamberly::model {

// The LFO's value at a phase in [0, 1): a triangle, 0 at phase 0, +1 at a quarter, 0 at a half
// and -1 at three quarters, read a quarter cycle ahead of the phase.
float lfoShape(float phase);

// A first-order high-pass with its corner at 200 Hz at every rate.
struct HighPass {
    float a = 0.0f;          // pole: weight of the previous output
    float b = 0.5f;          // weight of the input difference, (1 + a) / 2
    float lastOutput = 0.0f; // state
    float lastInput = 0.0f;  // state

    void setSampleRate(float rate);
    void reset();
    float step(float x);
};

// A value that glides exponentially towards its target.
struct Smoother {
    float timeMs = 20.0f;
    float coefficient = 0.99895889f; // what is left of the distance after one sample
    float target = 0.0f;
    float current = 0.0f;

    void setSampleRate(float rate);
    void reset();
    float step();
};

struct Engine {
    float sampleRate = 48000.0f;
    std::uint64_t bufferLength = 1024; // the ring length N, a power of two
    // Each line holds 2N cells, cell p equal to cell p + N, so a tap reads four consecutive cells.
    std::vector<float> delayLines[2];  // [0] records the left input, [1] the right feed
    HighPass highPass[2];              // [0] filters the left tap, [1] the right tap
    float wetLevel = 0.8912509f;       // -1 dB
    float lfoFrequency = 0.6324555f;   // Hz
    float lfoIncrement = 0.0f;         // cycles per sample
    float effectiveDepth = 0.0f;       // ms, the depth the current frame uses
    float lfoPhase = 0.0f;             // cycles, in [0, 1)
    std::uint64_t writeIndex = 0;
    Smoother depthSmoother{20.0f, 0.99895889f, 1.5f, 0.0f}; // ms
    Smoother inputModeSmoother;                             // 0 stereo feed ... 1 right fed from the left

    Engine();

    void setSampleRate(float rate);
    void reset();
    void setLfoFrequency(float hz);

    // The three controls' setters: any float is accepted.
    void setSpeed(float value);
    void setDepth(float value);
    void setInputMode(float value);

    // The signal path over sampleCount frames; an output may be the very same array as an input.
    void process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                 std::uint32_t sampleCount);

    // The line's signal s samples behind the frame just written at w, by a Catmull-Rom cubic.
    float readTap(const std::vector<float>& line, std::uint64_t w, float s) const;
};

} // namespace tamberly::model
