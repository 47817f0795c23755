#pragma once

#include "ChorusScratch.h"
#include "OnePoleHighPass.h"
#include "SmoothedValue.h"

#include <cstdint>
#include <vector>

namespace tamberly {

// How process lays out the frames of a call. Every schedule gives the same bits.
enum class ChorusSchedule : std::uint8_t {
    PerSample,  // one frame after the other
    StagesOf4,  // chunks of 4 frames through the stages of ChorusStages.h
    StagesOf8,  // chunks of 8
    StagesOf16, // chunks of 16
};

// What a schedule's lanes are compiled for. Every form of every schedule is the same source; the
// portable one uses no instruction of its own and runs on every processor.
enum class LaneCode : std::uint8_t {
    Portable,
    Avx2,   // x86-64 with AVX2 and FMA
    Avx512, // x86-64 with AVX-512 F and VL, where the compiler can build it
    Neon,   // AArch64
};

// Where the per-sample loop's fused multiply-adds come from.
enum class FusedMultiplyAdd : std::uint8_t {
    Instruction, // the processor's own
    LibraryCall, // the C library's fmaf (x86-64 without FMA)
};

// Names for test output and the benchmark.
const char* nameOf(ChorusSchedule schedule);
const char* nameOf(LaneCode code);
const char* nameOf(FusedMultiplyAdd source);

// The whole state of the stereo chorus. The left input and the right feed are each recorded
// into a mirrored ring (every sample stored at p and p + N) so that a tap reads four
// consecutive cells without a wrap test. A triangle LFO sweeps the left tap around 9 ms and
// the right tap around 14 ms in opposite directions; each output is its dry feed plus, at
// -1 dB, its own tap minus the other side's high-passed tap.
//
// Threading: setSampleRate runs at instantiation only (it may allocate); reset, the setters
// and process run on the audio thread or in activate and never allocate.
class ChorusEngine {
public:
    // 18 ms (14 ms right centre + 4 ms depth cap) in samples per Hz: the float product 18 * 0.001.
    static constexpr float kLongestDelaySeconds = 0.018000001f;
    // Lowest rate at which the shortest tap (9 ms - 4 ms) is still one sample long.
    static constexpr float kMinimumSampleRate = 200.0f;

    float sampleRate = 48000.0f;
    std::uint64_t bufferLength = 1024;
    std::vector<float> delayBuffers[2];
    OnePoleHighPass highPass[2];
    float wetLevel = 0.8912509f; // -1 dB
    float lfoFrequency = 0.6324555f;
    float lfoIncrement = 0.0f;
    float effectiveDepth = 0.0f;
    float lfoPhase = 0.0f;
    std::uint64_t writeIndex = 0;
    SmoothedValue depthSmoother;
    SmoothedValue inputModeSmoother;
    // Working memory of the staged signal path: no state, nothing that outlives a call.
    StageScratch scratch;

    // Configures for 48 kHz; throws std::bad_alloc when the rings cannot be allocated.
    ChorusEngine();

    // Instantiation thread. Returns false, leaving the engine unusable, when the rate is outside
    // what the engine can serve (not finite, below kMinimumSampleRate, or a ring too long to
    // represent or allocate). Never throws.
    bool setSampleRate(float rate);

    void reset();
    void setLfoFrequency(float hz);

    // Control mapping; any float is accepted and guarded.
    void setSpeed(float value);
    void setDepth(float value);
    void setInputMode(float value);

    // Audio thread. Each output may be the same array as either input. A call of one frame takes the
    // single-frame step, of two frames the per-sample loop; longer calls take activeSchedule() in
    // activeLaneCode(). Returns the
    // schedule that ran, so that a wrong choice shows even where the bits agree.
    ChorusSchedule process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                 std::uint32_t sampleCount);
    // The same bits under a given schedule and lane code, for tests and the benchmark; returns the
    // schedule that ran. A call of one frame takes the single-frame step of the code asked for, and
    // returns PerSample. Code this processor cannot run (canRun false) is not attempted, nor a width
    // this build left out of the unit, nor the stages on a ring too long for their lanes or too
    // short for a vector: the call takes the per-sample loop and returns PerSample.
    ChorusSchedule processWith(ChorusSchedule schedule, LaneCode code, const float* inLeft, const float* inRight,
                               float* outLeft, float* outRight, std::uint32_t sampleCount);
    // The per-sample loop, as this processor runs it: the reference every schedule is checked
    // against.
    void processPerSample(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                          std::uint32_t sampleCount);

    // The schedule and lane code process uses on this processor, decided once when the library is
    // loaded.
    static ChorusSchedule activeSchedule();
    static LaneCode activeLaneCode();
    static bool canRun(LaneCode code);
    // What the per-sample loop's fused multiply-adds run on, here.
    static FusedMultiplyAdd perSampleFusedMultiplyAdd();

    // The line's signal `delay` samples behind the sample just written at `written`,
    // by four-point Catmull-Rom interpolation.
    float readTap(const float* line, std::uint64_t written, float delay) const;

    // The smallest power of two holding the longest tap at `rate`, or 0 when it cannot be represented.
    static std::uint64_t ringLengthFor(float rate);

private:
    void configure(float rate);
    void clearDelayLines();
};

} // namespace tamberly
