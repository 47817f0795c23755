// Which compiled form of the signal path a call runs (ChorusUnits.h), and what every form shares:
// the recovery of the filters after a non-finite tap.
#include "ChorusEngine.h"
#include "ChorusPerSample.h"
#include "ChorusUnits.h"

#include <cstddef>
#include <cstring>

namespace tamberly {

namespace {

// A NaN or infinity that reached a tap (overflow from huge finite input; non-finite input is
// never recorded) would stay in its filter's state and, through the cross subtraction, silence
// both outputs as NaN until the host re-activates. Clearing both filters at the end of the call
// limits the damage to the frames whose taps actually read the bad value.
void recoverNonFiniteFilters(ChorusEngine& engine)
{
    // The four state values side by side in the lanes of one vector: a value is not finite when
    // its exponent bits are all ones.
    typedef std::int32_t Words __attribute__((vector_size(16)));
    Words bits;
    static_assert(offsetof(OnePoleHighPass, lastInput) == offsetof(OnePoleHighPass, lastOutput) + sizeof(float),
                  "a filter's last output and last input side by side");
    std::memcpy(reinterpret_cast<char*>(&bits), &engine.highPass[0].lastOutput, 2 * sizeof(float));
    std::memcpy(reinterpret_cast<char*>(&bits) + 2 * sizeof(float), &engine.highPass[1].lastOutput,
                2 * sizeof(float));
    const Words exponent = Words{} + 0x7f800000;
    const Words nonFinite = (bits & exponent) == exponent;
    if ((nonFinite[0] | nonFinite[1] | nonFinite[2] | nonFinite[3]) == 0) {
        return;
    }
    engine.highPass[0].reset();
    engine.highPass[1].reset();
}

// Calls shorter than this take the per-sample loop: one or two frames one at a time cost less than
// a vector of stages, three frames more (engine instructions per call; x86-64 AVX2 under callgrind:
// 1, 2, 3 frames 252, 403, 554 per sample against 437, 466, 492 staged; AArch64 NEON under qemu:
// 247, 379, 511 against 392, 429, 473).
constexpr std::uint32_t kShortestStagedCall = 3;


// What this processor offers, read once when the library is loaded, never on the audio thread.
#if defined(__x86_64__)
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
const bool kHasAvx512 = kHasAvx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif

// The unit compiled for `code`, or null when the build has none or this processor cannot run it.
const ChorusUnit* unitFor(LaneCode code)
{
    switch (code) {
    case LaneCode::Portable: return &kPortableUnit;
    case LaneCode::Avx2:
#if TAMBERLY_HAVE_AVX2_UNIT
        return kHasAvx2 ? &kAvx2Unit : nullptr;
#else
        return nullptr;
#endif
    case LaneCode::Avx512:
#if TAMBERLY_HAVE_AVX512_UNIT
        return kHasAvx512 ? &kAvx512Unit : nullptr;
#else
        return nullptr;
#endif
    case LaneCode::Neon:
#if TAMBERLY_HAVE_NEON_UNIT
        return &kNeonUnit;
#else
        return nullptr;
#endif
    }
    return nullptr;
}

int stageIndex(ChorusSchedule schedule)
{
    switch (schedule) {
    case ChorusSchedule::StagesOf4: return 0;
    case ChorusSchedule::StagesOf8: return 1;
    case ChorusSchedule::StagesOf16: return 2;
    case ChorusSchedule::PerSample: break;
    }
    return -1;
}

// The path process takes on this processor. Without vector fused multiply-add (x86-64 below
// AVX2 with FMA) the portable stages would round every lane through the C library's fmaf, so
// such processors run the per-sample loop.
struct ActivePath {
    LaneCode code;
    ChorusSchedule schedule;
    const ChorusUnit* unit;
    ChorusEntry run; // for calls of two frames or more
};

ActivePath choosePath()
{
#if defined(__x86_64__)
    // Eight lanes, one 256-bit register a value, on every processor with AVX2 and FMA, AVX-512 ones
    // included: the AVX-512 unit's sixteen lanes have not been timed against them on a processor
    // that has AVX-512, so they are built and tested (in portable form where the processor lacks
    // it) but not shipped.
    if (const ChorusUnit* unit = unitFor(LaneCode::Avx2)) {
        return {LaneCode::Avx2, ChorusSchedule::StagesOf8, unit, nullptr};
    }
    return {LaneCode::Portable, ChorusSchedule::PerSample, &kPortableUnit, nullptr};
#elif TAMBERLY_HAVE_NEON_UNIT
    // Four lanes, one 128-bit register a value.
    return {LaneCode::Neon, ChorusSchedule::StagesOf4, &kNeonUnit, nullptr};
#else
    return {LaneCode::Portable, ChorusSchedule::PerSample, &kPortableUnit, nullptr};
#endif
}

ActivePath withEntry(ActivePath path)
{
    const int index = stageIndex(path.schedule);
    path.run = index < 0 ? path.unit->perSample : path.unit->stages[index];
    return path;
}

const ActivePath kActive = withEntry(choosePath());

ChorusCall callOf(ChorusEngine& engine, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                  std::uint32_t frames)
{
    return {engine,  engine.delayBuffers[0].data(), engine.delayBuffers[1].data(), inLeft, inRight, outLeft,
            outRight, frames};
}

} // namespace

const char* nameOf(ChorusSchedule schedule)
{
    switch (schedule) {
    case ChorusSchedule::PerSample: return "per-sample";
    case ChorusSchedule::StagesOf4: return "stages of 4";
    case ChorusSchedule::StagesOf8: return "stages of 8";
    case ChorusSchedule::StagesOf16: return "stages of 16";
    }
    return "unknown";
}

const char* nameOf(LaneCode code)
{
    switch (code) {
    case LaneCode::Portable: return "portable";
    case LaneCode::Avx2: return "AVX2";
    case LaneCode::Avx512: return "AVX-512";
    case LaneCode::Neon: return "NEON";
    }
    return "unknown";
}

const char* nameOf(FusedMultiplyAdd source)
{
    switch (source) {
    case FusedMultiplyAdd::Instruction: return "instruction";
    case FusedMultiplyAdd::LibraryCall: return "library fmaf";
    }
    return "unknown";
}

float ChorusEngine::readTap(const float* line, std::uint64_t written, float delay) const
{
    return readTapAt(line, bufferLength, written, delay);
}

ChorusSchedule ChorusEngine::activeSchedule()
{
    return kActive.schedule;
}

LaneCode ChorusEngine::activeLaneCode()
{
    return kActive.code;
}

bool ChorusEngine::canRun(LaneCode code)
{
    return unitFor(code) != nullptr;
}

FusedMultiplyAdd ChorusEngine::perSampleFusedMultiplyAdd()
{
#if defined(__x86_64__)
    return kActive.code == LaneCode::Portable ? FusedMultiplyAdd::LibraryCall : FusedMultiplyAdd::Instruction;
#elif defined(__aarch64__)
    return FusedMultiplyAdd::Instruction;
#else
    return FusedMultiplyAdd::LibraryCall;
#endif
}

ChorusSchedule ChorusEngine::process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                                     std::uint32_t sampleCount)
{
    const ChorusCall call = callOf(*this, inLeft, inRight, outLeft, outRight, sampleCount);
    const ChorusEntry entry = sampleCount == 1 ? kActive.unit->singleFrame
                              : sampleCount < kShortestStagedCall || bufferLength > kLongestLaneRing
                                  ? kActive.unit->perSample
                                  : kActive.run;
    const ChorusSchedule ran = entry(call);
    recoverNonFiniteFilters(*this);
    return ran;
}

ChorusSchedule ChorusEngine::processWith(ChorusSchedule schedule, LaneCode code, const float* inLeft,
                                         const float* inRight, float* outLeft, float* outRight,
                                         std::uint32_t sampleCount)
{
    const ChorusUnit* unit = unitFor(code);
    const int index = stageIndex(schedule);
    const ChorusCall call = callOf(*this, inLeft, inRight, outLeft, outRight, sampleCount);
    if (sampleCount == 0) {
        return ChorusSchedule::PerSample;
    }
    ChorusEntry entry;
    if (unit == nullptr) {
        // Asked for code this processor cannot run: the per-sample loop it can.
        entry = kActive.unit->perSample;
    } else if (sampleCount == 1) {
        entry = unit->singleFrame;
    } else if (index >= 0 && bufferLength <= kLongestLaneRing && unit->stages[index] != nullptr) {
        entry = unit->stages[index];
    } else {
        entry = unit->perSample;
    }
    // What the entry reports, so that a path chosen wrongly shows even where the bits agree.
    const ChorusSchedule ran = entry(call);
    recoverNonFiniteFilters(*this);
    return ran;
}

void ChorusEngine::processPerSample(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                                    std::uint32_t sampleCount)
{
    // The loop itself at every length, one frame included: the reference the single-frame step is
    // checked against too.
    kActive.unit->perSample(callOf(*this, inLeft, inRight, outLeft, outRight, sampleCount));
    recoverNonFiniteFilters(*this);
}

} // namespace tamberly
