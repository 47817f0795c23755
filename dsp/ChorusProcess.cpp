// The signal path, under its schedules. All run the per-frame arithmetic of ChorusStep.h and
// compute the same bits:
//
// - per sample: one frame after the other, each on single floats; a call of one frame fetches
//   its two taps side by side in two vector lanes where the processor has vector fused
//   multiply-add;
// - four-frame groups, wherever the processor has vector fused multiply-add (every AArch64, and
//   x86-64 with AVX and FMA): left and right side by side in vector lanes, each lane doing exactly
//   the single-float operations. Any frame that does not fit a group of four (the ring's end, a
//   smoother landing, a switch between dry and wet, the last frames of a call) takes the
//   per-sample step, and so does a whole call shorter than a group;
// - eight-frame groups (ChorusEightFrames.inc), for settled smoothers on x86-64 with AVX-512 F and
//   VL, the rest of the call as four-frame groups.
#include "ChorusEngine.h"
#include "ChorusStep.h"
#include "FusedMultiplyAdd.h"

#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tamberly {

namespace {

constexpr std::uint32_t kGroupFrames = 4;

// A NaN or infinity that reached a tap (overflow from huge finite input; non-finite input is
// never recorded) would stay in its filter's state and, through the cross subtraction, silence
// both outputs as NaN until the host re-activates. Clearing both filters at the end of the call
// limits the damage to the samples whose taps actually read the bad value. Each compiled loop
// ends with it, so that process passes the call straight on to one of them. The four state
// values are tested side by side in vector lanes: a value is not finite when its exponent bits
// are all ones.
[[gnu::always_inline]] inline void recoverNonFiniteFilters(ChorusEngine& engine)
{
    // Each filter's two state values, lastOutput and lastInput, as one 64-bit lane.
    using WordLanes = std::uint64_t __attribute__((vector_size(16)));
    static_assert(sizeof(OnePoleHighPass) == 16, "a, b, lastOutput, lastInput");
    std::uint64_t left, right;
    std::memcpy(&left, &engine.highPass[0].lastOutput, sizeof left);
    std::memcpy(&right, &engine.highPass[1].lastOutput, sizeof right);
    const IntLanes bits = (IntLanes)WordLanes{left, right};
    const IntLanes exponent = exponentLanes();
    if (!anyLane((bits & exponent) == exponent)) {
        return;
    }
    engine.highPass[0].reset();
    engine.highPass[1].reset();
}

// ---- Per sample ---------------------------------------------------------------------------------

// What stays fixed over one call.
struct PerSampleConstants {
    float* lineLeft;
    float* lineRight;
    std::uint64_t bufferLength;
    float samplesPerMs;
    float wetLevel;
    float lfoIncrement;

    explicit PerSampleConstants(ChorusEngine& engine)
        : lineLeft(engine.delayBuffers[0].data()), lineRight(engine.delayBuffers[1].data()),
          bufferLength(engine.bufferLength), samplesPerMs(FrameArithmetic<float>::samplesPerMs(engine.sampleRate)),
          wetLevel(engine.wetLevel), lfoIncrement(engine.lfoIncrement)
    {
    }
};

// The engine's running state, stepped in place: a short call touches each field once.
struct PerSampleState {
    SmoothedValue& blend;
    SmoothedValue& depth;
    OnePoleHighPass& leftFilter;
    OnePoleHighPass& rightFilter;
    float& lfoPhase;
    float& effectiveDepth;
    std::uint64_t& writeIndex;

    explicit PerSampleState(ChorusEngine& engine)
        : blend(engine.inputModeSmoother), depth(engine.depthSmoother), leftFilter(engine.highPass[0]),
          rightFilter(engine.highPass[1]), lfoPhase(engine.lfoPhase), effectiveDepth(engine.effectiveDepth),
          writeIndex(engine.writeIndex)
    {
    }
};

// Four consecutive cells from one start index: y3 is whole - 1 samples behind the sample just
// written, y0 whole + 2; the mirror keeps start + 3 inside the 2N cells. Inlined into each
// caller, so that its fused operations use that caller's instructions.
[[gnu::always_inline]] inline float readTapAt(const float* line, std::uint64_t bufferLength, std::uint64_t written,
                                              float delay)
{
    const std::uint64_t whole = wholeSamples(delay);
    const float position = kFrameArithmetic.cubicPosition(delay, whole);
    const float* cells = line + ((2 * bufferLength - 2 + written - whole) & (bufferLength - 1));
    return kFrameArithmetic.catmullRom(cells[0], cells[1], cells[2], cells[3], position);
}

// How a frame fetches its two taps: one after the other on single floats, or side by side in the
// first two lanes of a vector, {left, right}, which shares the conversions, the cubic's position
// and every Catmull-Rom operation between them. Lane by lane the operations are those of
// readTapAt, so both give the same bits. Side by side needs vector fused multiply-add and a ring
// no longer than kLongestPairedRing.
enum class TapFetch : std::uint8_t { OneAfterTheOther, SideBySide };

// Every delay is shorter than its ring, so up to this length a delay's whole samples convert
// exactly in 32-bit lanes (the cell indices are then worked out in 64 bits). 2^30 rather than
// 2^31, so that the test is against an immediate; a longer ring takes 32 GiB of lines.
constexpr std::uint64_t kLongestPairedRing = std::uint64_t{1} << 30;

// Both taps of the frame just written at `written`, for delays {left, right, -, -} in samples.
[[gnu::always_inline]] inline FloatLanes readTapPairAt(const PerSampleConstants& call, std::uint64_t written,
                                                       FloatLanes delays)
{
    const FrameArithmetic<FloatLanes>& step = kLaneArithmetic;
    const IntLanes whole = wholeSamples(delays);
    const FloatLanes position = step.cubicPosition(delays, whole);
    const std::uint64_t start = 2 * call.bufferLength - 2 + written;
    const std::uint64_t mask = call.bufferLength - 1;
    const FloatLanes left = loadLanes(call.lineLeft + ((start - static_cast<std::uint32_t>(whole[0])) & mask));
    const FloatLanes right = loadLanes(call.lineRight + ((start - static_cast<std::uint32_t>(whole[1])) & mask));
    const FloatLanes low = pick<0, 4, 1, 5>(left, right);  // {y0, y0', y1, y1'}
    const FloatLanes high = pick<2, 6, 3, 7>(left, right); // {y2, y2', y3, y3'}
    return step.catmullRom(low, pick<2, 3, 2, 3>(low, low), high, pick<2, 3, 2, 3>(high, high), position);
}

// One frame of the signal path.
template <TapFetch kFetch>
[[gnu::always_inline]] inline void stepFrame(const PerSampleConstants& call, PerSampleState& state,
                                             const float* inLeft, const float* inRight, float* outLeft,
                                             float* outRight, std::uint32_t frame)
{
    const FrameArithmetic<float>& step = kFrameArithmetic;
    const float blend = state.blend.step();
    const float left = inLeft[frame];
    const float right = inRight[frame];
    const float feed = step.rightFeed(left, right, blend);
    const float smoothedDepth = state.depth.step();
    const float depth = step.effectiveDepth(smoothedDepth);
    state.effectiveDepth = depth;

    const std::uint64_t written = state.writeIndex;
    const std::uint64_t n = call.bufferLength;
    // Both records side by side in vector lanes: the exponent test is then three vector
    // instructions for the pair instead of a round trip through the integer registers for each.
    const FloatLanes recordedPair = FrameArithmetic<FloatLanes>::recorded(FloatLanes{left, feed, 0.0f, 0.0f});
    const float recordedLeft = recordedPair[0];
    const float recordedFeed = recordedPair[1];
    call.lineLeft[written] = recordedLeft;
    call.lineLeft[written + n] = recordedLeft;
    call.lineRight[written] = recordedFeed;
    call.lineRight[written + n] = recordedFeed;
    // The ring's length is a power of two: the wrap is the mask the taps use.
    state.writeIndex = (written + 1) & (n - 1);

    if (step.bypasses(smoothedDepth)) {
        outLeft[frame] = left;
        outRight[frame] = feed;
        return;
    }

    const float gain = step.wetGain(depth, call.wetLevel);
    const float phase = state.lfoPhase;
    const float triangle = step.triangle(phase);
    float leftTap, rightTap;
    if constexpr (kFetch == TapFetch::SideBySide) {
        // Constants the compiler sees, unlike readTapPairAt's: the two centres fold into one.
        const FrameArithmetic<FloatLanes> lanes;
        // {depth, -depth}: the right lane's sign bit flipped, as the negation itself does.
        const IntLanes rightLaneSign = {0, INT32_MIN, 0, INT32_MIN};
        const FloatLanes sweepDepths = (FloatLanes)((IntLanes)broadcast<FloatLanes>(depth) ^ rightLaneSign);
        const FloatLanes centresMs = pick<0, 4, 0, 4>(lanes.leftCentreMs, lanes.rightCentreMs);
        const FloatLanes delaysMs = lanes.delayMs(sweepDepths, broadcast<FloatLanes>(triangle), centresMs);
        const FloatLanes taps =
            readTapPairAt(call, written, lanes.samples(delaysMs, broadcast<FloatLanes>(call.samplesPerMs)));
        leftTap = taps[0];
        rightTap = taps[1];
    } else {
        const float leftDelay = step.samples(step.delayMs(depth, triangle, step.leftCentreMs), call.samplesPerMs);
        const float rightDelay = step.samples(step.delayMs(-depth, triangle, step.rightCentreMs), call.samplesPerMs);
        leftTap = readTapAt(call.lineLeft, n, written, leftDelay);
        rightTap = readTapAt(call.lineRight, n, written, rightDelay);
    }
    state.lfoPhase = step.advancedPhase(phase, call.lfoIncrement);

    const float leftHighPassed = state.leftFilter.step(leftTap);
    const float rightHighPassed = state.rightFilter.step(rightTap);
    outLeft[frame] = step.wetMix(left, gain, leftTap, rightHighPassed);
    outRight[frame] = step.wetMix(feed, gain, rightTap, leftHighPassed);
}

[[gnu::always_inline]] inline void runPerSample(ChorusEngine& engine, const float* inLeft, const float* inRight,
                                                float* outLeft, float* outRight, std::uint32_t sampleCount)
{
    const PerSampleConstants call(engine);
    PerSampleState state(engine);
    for (std::uint32_t frame = 0; frame < sampleCount; ++frame) {
        stepFrame<TapFetch::OneAfterTheOther>(call, state, inLeft, inRight, outLeft, outRight, frame);
    }
    recoverNonFiniteFilters(engine);
}

// Hosts that split blocks at every event call with a single frame: one step in a function of its
// own, with no loop around it whose constants would be set aside in registers or on the stack.
// Where vector fused multiply-add is at hand, the frame's two taps are fetched side by side.
template <TapFetch kFetch>
[[gnu::always_inline]] inline void runSingleFrame(ChorusEngine& engine, const float* inLeft, const float* inRight,
                                                  float* outLeft, float* outRight)
{
    PerSampleState state(engine);
    const PerSampleConstants call(engine);
    if constexpr (kFetch == TapFetch::SideBySide) {
        if (call.bufferLength <= kLongestPairedRing) {
            stepFrame<TapFetch::SideBySide>(call, state, inLeft, inRight, outLeft, outRight, 0);
        } else {
            stepFrame<TapFetch::OneAfterTheOther>(call, state, inLeft, inRight, outLeft, outRight, 0);
        }
    } else {
        stepFrame<TapFetch::OneAfterTheOther>(call, state, inLeft, inRight, outLeft, outRight, 0);
    }
    recoverNonFiniteFilters(engine);
}

// Decided once when the library is loaded, never on the audio thread.
#if defined(__x86_64__)
const bool kVectorFmaAvailable = (__builtin_cpu_init(), __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma"));
// The eight-frame groups use 256-bit AVX-512 instructions (two-source permutes, unsigned compares
// into a mask register): F and VL, besides what the four-frame groups need.
const bool kEightFramesAvailable = TAMBERLY_HAVE_EIGHT_FRAMES && kVectorFmaAvailable &&
                                   __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");

// Flattened, so that the lanes' fused multiply-add, compiled for FMA, inlines here.
[[gnu::flatten]] TAMBERLY_WITH_FMA void singleFrameWithFma(ChorusEngine& engine, const float* inLeft,
                                                           const float* inRight, float* outLeft, float* outRight)
{
    runSingleFrame<TapFetch::SideBySide>(engine, inLeft, inRight, outLeft, outRight);
}

TAMBERLY_WITH_FMA void perSampleWithFma(ChorusEngine& engine, const float* inLeft, const float* inRight,
                                        float* outLeft, float* outRight, std::uint32_t sampleCount)
{
    runPerSample(engine, inLeft, inRight, outLeft, outRight, sampleCount);
}

void singleFrameWithLibraryFma(ChorusEngine& engine, const float* inLeft, const float* inRight, float* outLeft,
                               float* outRight)
{
    runSingleFrame<TapFetch::OneAfterTheOther>(engine, inLeft, inRight, outLeft, outRight);
}

void perSampleWithLibraryFma(ChorusEngine& engine, const float* inLeft, const float* inRight, float* outLeft,
                             float* outRight, std::uint32_t sampleCount)
{
    runPerSample(engine, inLeft, inRight, outLeft, outRight, sampleCount);
}

// The single-frame function for this processor, chosen with kVectorFmaAvailable: a call of one
// frame is then one test and one jump.
using SingleFrameFunction = void (*)(ChorusEngine&, const float*, const float*, float*, float*);
const SingleFrameFunction kSingleFrame = kVectorFmaAvailable ? singleFrameWithFma : singleFrameWithLibraryFma;

[[gnu::always_inline]] inline void singleFrame(ChorusEngine& engine, const float* inLeft, const float* inRight,
                                               float* outLeft, float* outRight)
{
    kSingleFrame(engine, inLeft, inRight, outLeft, outRight);
}
#else
constexpr bool kVectorFmaAvailable = TAMBERLY_HAVE_VECTOR_FMA != 0;
constexpr bool kEightFramesAvailable = false;

[[gnu::noinline]] void singleFrame(ChorusEngine& engine, const float* inLeft, const float* inRight, float* outLeft,
                                   float* outRight)
{
    runSingleFrame<kVectorFmaAvailable ? TapFetch::SideBySide : TapFetch::OneAfterTheOther>(engine, inLeft, inRight,
                                                                                           outLeft, outRight);
}
#endif

} // namespace

float ChorusEngine::readTap(const float* line, std::uint64_t written, float delay) const
{
    return readTapAt(line, bufferLength, written, delay);
}

void ChorusEngine::processPerSample(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                                    std::uint32_t sampleCount)
{
#if defined(__x86_64__)
    if (sampleCount == 1) {
        singleFrame(*this, inLeft, inRight, outLeft, outRight);
    } else if (kVectorFmaAvailable) {
        perSampleWithFma(*this, inLeft, inRight, outLeft, outRight, sampleCount);
    } else {
        perSampleWithLibraryFma(*this, inLeft, inRight, outLeft, outRight, sampleCount);
    }
#else
    if (sampleCount == 1) {
        singleFrame(*this, inLeft, inRight, outLeft, outRight);
        return;
    }
    runPerSample(*this, inLeft, inRight, outLeft, outRight, sampleCount);
#endif
}

FusedMultiplyAdd ChorusEngine::perSampleFusedMultiplyAdd()
{
#if defined(__x86_64__)
    return kVectorFmaAvailable ? FusedMultiplyAdd::Instruction : FusedMultiplyAdd::LibraryCall;
#elif defined(__aarch64__)
    return FusedMultiplyAdd::Instruction;
#else
    return FusedMultiplyAdd::LibraryCall;
#endif
}

// ---- Four-frame groups --------------------------------------------------------------------------

#if TAMBERLY_HAVE_VECTOR_FMA

namespace {

// Bit k set when lane k is all ones (comparison results are all ones or all zeros).
[[gnu::always_inline]] inline int laneMask(IntLanes v)
{
#if defined(__x86_64__)
    return _mm_movemask_ps((__m128)v);
#else
    const uint32x4_t weights = {1, 2, 4, 8};
    return static_cast<int>(vaddvq_u32(vandq_u32((uint32x4_t)v, weights)));
#endif
}

// On AArch64 a loop's constants stay in registers: hidden from the compiler once before the loop,
// they can no longer be rebuilt from immediates or reloaded in every group, and NEON's 32
// registers hold them all. On x86-64 a constant is an operand in memory at no extra instruction.
template <class Value>
[[gnu::always_inline]] inline void keepInRegister(Value& value)
{
#if defined(__aarch64__)
    asm("" : "+w"(value));
#else
    (void)value;
#endif
}

[[gnu::always_inline]] inline void keepInRegisters(FrameArithmetic<FloatLanes>& step)
{
    keepInRegister(step.landingDistance);
    keepInRegister(step.bypassDepthMs);
    keepInRegister(step.depthCapMs);
    keepInRegister(step.zero);
    keepInRegister(step.gainKneeMs);
    keepInRegister(step.gainKneeSlope);
    keepInRegister(step.one);
    keepInRegister(step.quarterCycle);
    keepInRegister(step.threeQuarterCycles);
    keepInRegister(step.half);
    keepInRegister(step.triangleSlope);
    keepInRegister(step.threeHalves);
    keepInRegister(step.two);
    keepInRegister(step.minusFiveHalves);
    keepInRegister(step.minusHalf);
}

// What stays fixed over one call, in the lanes' order. Tap lanes hold {left of frame a, right of
// frame a, left of frame b, right of frame b}. The filter lanes are swapped, {right filter, left
// filter, ...}, so that each output lane meets the other side's high-passed tap without a shuffle.
struct GroupConstants {
    float* lineLeft;
    float* lineRight;
    std::uint64_t bufferLength;
    UIntLanes ringMask;
    FloatLanes samplesPerMs;
    FloatLanes centresMs;
    FloatLanes filterPoles;
    FloatLanes filterInputWeights;
    FloatLanes wetLevel;
    float lfoIncrement;

    GroupConstants(ChorusEngine& engine, const FrameArithmetic<FloatLanes>& step)
        : lineLeft(engine.delayBuffers[0].data()), lineRight(engine.delayBuffers[1].data()),
          bufferLength(engine.bufferLength), lfoIncrement(engine.lfoIncrement)
    {
        const std::uint32_t mask = static_cast<std::uint32_t>(bufferLength - 1);
        ringMask = UIntLanes{mask, mask, mask, mask};
        samplesPerMs = broadcast<FloatLanes>(FrameArithmetic<float>::samplesPerMs(engine.sampleRate));
        centresMs = pick<0, 4, 0, 4>(step.leftCentreMs, step.rightCentreMs);
        const OnePoleHighPass& left = engine.highPass[0];
        const OnePoleHighPass& right = engine.highPass[1];
        filterPoles = FloatLanes{right.a, left.a, right.a, left.a};
        filterInputWeights = FloatLanes{right.b, left.b, right.b, left.b};
        wetLevel = broadcast<FloatLanes>(engine.wetLevel);
    }
};

// What one group hands to the next.
struct GroupState {
    std::uint64_t writeIndex;
    float lfoPhase;
    FloatLanes filterOutputs; // {highPass[1], highPass[0], -, -}
    FloatLanes filterInputs;

    void load(const ChorusEngine& engine)
    {
        writeIndex = engine.writeIndex;
        lfoPhase = engine.lfoPhase;
        filterOutputs = FloatLanes{engine.highPass[1].lastOutput, engine.highPass[0].lastOutput, 0.0f, 0.0f};
        filterInputs = FloatLanes{engine.highPass[1].lastInput, engine.highPass[0].lastInput, 0.0f, 0.0f};
    }

    void store(ChorusEngine& engine) const
    {
        engine.writeIndex = writeIndex;
        engine.lfoPhase = lfoPhase;
        engine.highPass[1].lastOutput = filterOutputs[0];
        engine.highPass[0].lastOutput = filterOutputs[1];
        engine.highPass[1].lastInput = filterInputs[0];
        engine.highPass[0].lastInput = filterInputs[1];
    }

    [[gnu::always_inline]] void advanceWriteIndex(std::uint64_t bufferLength)
    {
        writeIndex = writeIndex + kGroupFrames == bufferLength ? 0 : writeIndex + kGroupFrames;
    }
};

// The per-frame parameters of one wet group.
struct GroupParameters {
    FloatLanes sweepDepths01, sweepDepths23; // {d, -d} of frames 0 and 1, of frames 2 and 3
    FloatLanes gains01, gains23;             // {g, g} of each frame
};

// Records a group's frames, w ... w + lanes - 1, into both lines and both mirrors; the caller made
// sure that the last of them is below N.
template <class Lanes>
[[gnu::always_inline]] inline void recordFrames(float* lineLeft, float* lineRight, std::uint64_t bufferLength,
                                                std::uint64_t written, Lanes left, Lanes feed)
{
    const Lanes recordedLeft = FrameArithmetic<Lanes>::recorded(left);
    const Lanes recordedFeed = FrameArithmetic<Lanes>::recorded(feed);
    storeLanes(lineLeft + written, recordedLeft);
    storeLanes(lineLeft + written + bufferLength, recordedLeft);
    storeLanes(lineRight + written, recordedFeed);
    storeLanes(lineRight + written + bufferLength, recordedFeed);
}

// Where the taps of a group start counting back from, per tap lane: 2N - 2 plus the lane's write
// position, {w, w, w + 1, w + 1} for frames 0 and 1 and {w + 2, w + 2, w + 3, w + 3} for frames
// 2 and 3. Only its value modulo N counts, so a run of groups just adds four to it each time, in
// unsigned lanes that wrap modulo 2^32, a multiple of N.
struct TapBases {
    UIntLanes frames01, frames23;

    [[gnu::always_inline]] explicit TapBases(std::uint64_t bufferLength, std::uint64_t written)
    {
        const std::uint32_t first = static_cast<std::uint32_t>(2 * bufferLength - 2 + written);
        frames01 = UIntLanes{first, first, first + 1, first + 1};
        frames23 = UIntLanes{first + 2, first + 2, first + 3, first + 3};
    }

    [[gnu::always_inline]] void advance()
    {
        frames01 += kGroupFrames;
        frames23 += kGroupFrames;
    }
};

// The taps of two frames, lanes as in GroupConstants.
[[gnu::always_inline]] inline FloatLanes tapsOfTwoFrames(const FrameArithmetic<FloatLanes>& step,
                                                         const GroupConstants& call, FloatLanes delayMs,
                                                         UIntLanes base)
{
    const FloatLanes delay = step.samples(delayMs, call.samplesPerMs);
    const IntLanes whole = wholeSamples(delay);
    const FloatLanes position = step.cubicPosition(delay, whole);
    // Unsigned, so that each becomes an address without sign extension.
    const UIntLanes start = (base - (UIntLanes)whole) & call.ringMask;

    const FloatLanes leftA = loadLanes(call.lineLeft + start[0]);
    const FloatLanes rightA = loadLanes(call.lineRight + start[1]);
    const FloatLanes leftB = loadLanes(call.lineLeft + start[2]);
    const FloatLanes rightB = loadLanes(call.lineRight + start[3]);
    const FloatLanes lowA = pick<0, 4, 1, 5>(leftA, rightA);
    const FloatLanes lowB = pick<0, 4, 1, 5>(leftB, rightB);
    const FloatLanes highA = pick<2, 6, 3, 7>(leftA, rightA);
    const FloatLanes highB = pick<2, 6, 3, 7>(leftB, rightB);
    const FloatLanes y0 = pick<0, 1, 4, 5>(lowA, lowB);
    const FloatLanes y1 = pick<2, 3, 6, 7>(lowA, lowB);
    const FloatLanes y2 = pick<0, 1, 4, 5>(highA, highB);
    const FloatLanes y3 = pick<2, 3, 6, 7>(highA, highB);
    return step.catmullRom(y0, y1, y2, y3, position);
}

// Both filters over two frames of taps; returns {right high-passed, left high-passed} of each
// frame, in the taps' lanes.
[[gnu::always_inline]] inline FloatLanes highPassTwoFrames(const GroupConstants& call, GroupState& state,
                                                           FloatLanes taps)
{
    using Step = FrameArithmetic<FloatLanes>;
    const FloatLanes swapped = pick<1, 0, 3, 2>(taps, taps);
    const FloatLanes previous = pick<0, 1, 4, 5>(state.filterInputs, swapped);
    const FloatLanes difference = swapped - previous;
    const FloatLanes first = Step::highPassOfDifference(difference, state.filterOutputs, call.filterPoles,
                                                        call.filterInputWeights);
    const FloatLanes second = Step::highPassOfDifference(pick<2, 3, 2, 3>(difference, difference), first,
                                                         call.filterPoles, call.filterInputWeights);
    state.filterOutputs = second;
    state.filterInputs = pick<2, 3, 2, 3>(swapped, swapped);
    return pick<0, 1, 4, 5>(first, second);
}

// Four wet frames; the caller checked w + 3 < N.
[[gnu::always_inline]] inline void wetGroup(const FrameArithmetic<FloatLanes>& step, const GroupConstants& call,
                                            GroupState& state, const GroupParameters& parameters,
                                            const TapBases& bases, FloatLanes left, FloatLanes feed, float* outLeft,
                                            float* outRight)
{
    const std::uint64_t written = state.writeIndex;
    recordFrames(call.lineLeft, call.lineRight, call.bufferLength, written, left, feed);

    // The LFO phase of each frame. The phase only grows, so unless the last advance completes
    // a cycle none of them does.
    const float phase0 = state.lfoPhase;
    const float phase1 = phase0 + call.lfoIncrement;
    const float phase2 = phase1 + call.lfoIncrement;
    const float phase3 = phase2 + call.lfoIncrement;
    float nextPhase = phase3 + call.lfoIncrement;
    FloatLanes phases = FloatLanes{phase0, phase1, phase2, phase3};
    if (kFrameArithmetic.completesCycle(nextPhase)) {
        float phase = phase0;
        for (std::uint32_t lane = 0; lane < kGroupFrames; ++lane) {
            phases[lane] = phase;
            phase = kFrameArithmetic.advancedPhase(phase, call.lfoIncrement);
        }
        nextPhase = phase;
    }
    state.lfoPhase = nextPhase;
    const FloatLanes triangle = step.triangle(phases);

    const FloatLanes delays01 = step.delayMs(parameters.sweepDepths01, pick<0, 0, 1, 1>(triangle, triangle), call.centresMs);
    const FloatLanes delays23 = step.delayMs(parameters.sweepDepths23, pick<2, 2, 3, 3>(triangle, triangle), call.centresMs);
    const FloatLanes taps01 = tapsOfTwoFrames(step, call, delays01, bases.frames01);
    const FloatLanes taps23 = tapsOfTwoFrames(step, call, delays23, bases.frames23);

    const FloatLanes highPassed01 = highPassTwoFrames(call, state, taps01);
    const FloatLanes highPassed23 = highPassTwoFrames(call, state, taps23);
    const FloatLanes out01 = step.wetMix(pick<0, 4, 1, 5>(left, feed), parameters.gains01, taps01, highPassed01);
    const FloatLanes out23 = step.wetMix(pick<2, 6, 3, 7>(left, feed), parameters.gains23, taps23, highPassed23);
    storeLanes(outLeft, pick<0, 2, 4, 6>(out01, out23));
    storeLanes(outRight, pick<1, 3, 5, 7>(out01, out23));
    state.advanceWriteIndex(call.bufferLength);
}

[[gnu::always_inline]] inline void dryGroup(const GroupConstants& call, GroupState& state, FloatLanes left,
                                            FloatLanes feed, float* outLeft, float* outRight)
{
    recordFrames(call.lineLeft, call.lineRight, call.bufferLength, state.writeIndex, left, feed);
    storeLanes(outLeft, left);
    storeLanes(outRight, feed);
    state.advanceWriteIndex(call.bufferLength);
}

// On x86-64 every grouped function inlines all it calls (flatten): the lanes' fused multiply-add
// is compiled for AVX with FMA but cannot be forced inline into the steps, which have no
// instruction set of their own, so it must be pulled into the grouped function whatever its size.
// Each loop over groups is a function of its own, so that its constants get registers of their
// own.
#if defined(__x86_64__)
#define TAMBERLY_GROUPED [[gnu::flatten]] TAMBERLY_WITH_FMA
#else
#define TAMBERLY_GROUPED TAMBERLY_WITH_FMA
#endif
#define TAMBERLY_GROUP_LOOP [[gnu::noinline]] TAMBERLY_GROUPED

// Settled smoothers: every step returns the target, so the parameters are the targets' for as
// many groups as fit. Wet or dry, and mono or a crossfade, are decided once for the whole run of
// groups. Returns the frames done.
template <bool kWet, bool kMono>
[[gnu::always_inline]] inline std::uint32_t settledRun(ChorusEngine& engine, const float* inLeft, const float* inRight,
                                                       float* outLeft, float* outRight, std::uint32_t frames)
{
    // Locals: the stores into the lines and the outputs cannot touch them, so they stay in
    // registers.
    FrameArithmetic<FloatLanes> step;
    keepInRegisters(step);
    const GroupConstants call(engine, step);
    const float depth = kFrameArithmetic.effectiveDepth(engine.depthSmoother.target);
    engine.inputModeSmoother.current = engine.inputModeSmoother.target;
    engine.depthSmoother.current = engine.depthSmoother.target;
    engine.effectiveDepth = depth;
    const FloatLanes blend = broadcast<FloatLanes>(engine.inputModeSmoother.target);
    const FloatLanes sweepDepths = FloatLanes{depth, -depth, depth, -depth};
    const FloatLanes gains = broadcast<FloatLanes>(kFrameArithmetic.wetGain(depth, engine.wetLevel));
    const GroupParameters parameters{sweepDepths, sweepDepths, gains, gains};

    GroupState state;
    state.load(engine);
    TapBases bases(call.bufferLength, state.writeIndex);
    std::uint32_t frame = 0;
    for (; frame + kGroupFrames <= frames && state.writeIndex + kGroupFrames <= call.bufferLength;
         frame += kGroupFrames) {
        const FloatLanes left = loadLanes(inLeft + frame);
        const FloatLanes feed = kMono ? left : step.crossfade(left, loadLanes(inRight + frame), blend);
        if constexpr (kWet) {
            wetGroup(step, call, state, parameters, bases, left, feed, outLeft + frame, outRight + frame);
            bases.advance();
        } else {
            dryGroup(call, state, left, feed, outLeft + frame, outRight + frame);
        }
    }
    state.store(engine);
    return frame;
}

template <bool kWet, bool kMono>
TAMBERLY_GROUP_LOOP std::uint32_t settledGroups(ChorusEngine& engine, const float* inLeft, const float* inRight,
                                              float* outLeft, float* outRight, std::uint32_t frames)
{
    return settledRun<kWet, kMono>(engine, inLeft, inRight, outLeft, outRight, frames);
}

// Gliding smoothers, both stepped in one vector {blend, depth}. Four steps are taken ahead
// without the landing test; they stand when none of them would have landed on the target.
// With 0 < coefficient <= 1 - 2^-23 the distance to the target never grows from one step to
// the next, so the landing test of all four steps reduces to that of the last: a distance
// below the landing distance there, or a step that no longer moves (once stuck, a step stays
// stuck). A smoother already on its target takes the target in every frame, as its step would.
// Returns the frames done; it stops at the first group that does not fit, lands, or mixes dry
// and wet frames.
TAMBERLY_GROUP_LOOP std::uint32_t glidingGroups(ChorusEngine& engine, const float* inLeft, const float* inRight,
                                              float* outLeft, float* outRight, std::uint32_t frames)
{
    FrameArithmetic<FloatLanes> step;
    const GroupConstants call(engine, step);
    SmoothedValue& blend = engine.inputModeSmoother;
    SmoothedValue& depth = engine.depthSmoother;
    const bool blendSettled = blend.current == blend.target;
    const bool depthSettled = depth.current == depth.target;
    constexpr float kSteepest = 1.0f - 0x1p-23f;
    if ((!blendSettled && !(blend.coefficient > 0.0f && blend.coefficient <= kSteepest)) ||
        (!depthSettled && !(depth.coefficient > 0.0f && depth.coefficient <= kSteepest))) {
        return 0;
    }
    const FloatLanes targets = FloatLanes{blend.target, depth.target, 0.0f, 0.0f};
    const FloatLanes coefficients = FloatLanes{blend.coefficient, depth.coefficient, 0.0f, 0.0f};
    const int gliding = (blendSettled ? 0 : 1) | (depthSettled ? 0 : 2);
    const IntLanes blendHeld = blendSettled ? IntLanes{-1, -1, -1, -1} : IntLanes{0, 0, 0, 0};
    const IntLanes depthHeld = depthSettled ? IntLanes{-1, -1, -1, -1} : IntLanes{0, 0, 0, 0};
    FloatLanes smoothed = FloatLanes{blend.current, depth.current, 0.0f, 0.0f};
    FloatLanes lastDepths = broadcast<FloatLanes>(engine.effectiveDepth);

    GroupState state;
    state.load(engine);
    std::uint32_t frame = 0;
    for (; frame + kGroupFrames <= frames && state.writeIndex + kGroupFrames <= call.bufferLength;
         frame += kGroupFrames) {
        const FloatLanes step1 = step.glide(smoothed, targets, coefficients);
        const FloatLanes step2 = step.glide(step1, targets, coefficients);
        const FloatLanes step3 = step.glide(step2, targets, coefficients);
        const FloatLanes step4 = step.glide(step3, targets, coefficients);
        if ((laneMask(step.landsOnTarget(step3, step4, targets)) & gliding) != 0) {
            break;
        }
        const FloatLanes firstHalf = pick<0, 4, 1, 5>(step1, step2);  // {m1, m2, d1, d2}
        const FloatLanes secondHalf = pick<0, 4, 1, 5>(step3, step4); // {m3, m4, d3, d4}
        const FloatLanes blends = blendHeld ? broadcast<FloatLanes>(blend.target) : pick<0, 1, 4, 5>(firstHalf, secondHalf);
        const FloatLanes raw = depthHeld ? broadcast<FloatLanes>(depth.target) : pick<2, 3, 6, 7>(firstHalf, secondHalf);
        const FloatLanes depths = step.effectiveDepth(raw);
        const int dry = laneMask(step.isDry(depths));
        const bool allDry = dry == 15;
        if (dry != 0 && !allDry) {
            break;
        }
        smoothed = step4;
        lastDepths = depths;
        const FloatLanes left = loadLanes(inLeft + frame);
        const FloatLanes feed = step.rightFeed(left, loadLanes(inRight + frame), blends);
        if (allDry) {
            dryGroup(call, state, left, feed, outLeft + frame, outRight + frame);
            continue;
        }
        GroupParameters parameters;
        const FloatLanes negated = -depths;
        parameters.sweepDepths01 = pick<0, 4, 1, 5>(depths, negated);
        parameters.sweepDepths23 = pick<2, 6, 3, 7>(depths, negated);
        const FloatLanes gains = step.wetGain(depths, call.wetLevel);
        parameters.gains01 = pick<0, 0, 1, 1>(gains, gains);
        parameters.gains23 = pick<2, 2, 3, 3>(gains, gains);
        wetGroup(step, call, state, parameters, TapBases(call.bufferLength, state.writeIndex), left, feed,
                 outLeft + frame, outRight + frame);
    }
    if (frame != 0) {
        blend.current = blendSettled ? blend.target : smoothed[0];
        depth.current = depthSettled ? depth.target : smoothed[1];
        engine.effectiveDepth = lastDepths[3];
    }
    state.store(engine);
    return frame;
}

#if TAMBERLY_HAVE_EIGHT_FRAMES
#include "ChorusEightFrames.inc"
#endif

// The widest ring whose positions and tap delays stay exact in 32-bit lanes.
constexpr std::uint64_t kLongestVectorRing = std::uint64_t{1} << 24;

// Which groups a run of settled smoothers takes: four frames, or eight where the processor has
// AVX-512 F and VL (the schedule chosen for the call).
enum class SettledGroups : std::uint8_t { OfFour, OfEight };

// Calls run(wet, mono) with both as compile-time constants (std::true_type or std::false_type), so
// that each of the four settled loops is compiled for its case: wet or dry decided once, and the
// mono feed taken without the crossfade.
template <class Run>
[[gnu::always_inline]] inline auto withSettledMode(bool wet, bool mono, Run run)
{
    if (wet && mono) {
        return run(std::true_type{}, std::true_type{});
    }
    if (wet) {
        return run(std::true_type{}, std::false_type{});
    }
    if (mono) {
        return run(std::false_type{}, std::true_type{});
    }
    return run(std::false_type{}, std::false_type{});
}

#if TAMBERLY_HAVE_EIGHT_FRAMES
// A run of eight-frame groups, when one fits here: returns the frames done, 0 when none fits.
[[gnu::always_inline]] inline std::uint32_t settledEightFrameRun(ChorusEngine& engine, bool wet, bool mono,
                                                                 const float* const in[2], float* const out[2],
                                                                 std::uint32_t rest)
{
    if (rest < kEightFrames || engine.writeIndex + kEightFrames > engine.bufferLength ||
        !eightFramesClearOfRecording(engine)) {
        return 0;
    }
    return withSettledMode(wet, mono, [&](auto kWet, auto kMono) {
        return settledEightFrameGroups<kWet, kMono>(engine, in[0], in[1], out[0], out[1], rest);
    });
}
#endif

// Frames `frame` ... sampleCount - 1 of a call, in runs of groups wherever they fit. Returns
// EightFrameGroups when a run of eight-frame groups took part, FourFrameGroups otherwise.
template <SettledGroups kSettled>
[[gnu::noinline]] TAMBERLY_GROUPED ChorusSchedule processGroupedFrom(ChorusEngine& engine, const float* inLeft,
                                                                     const float* inRight, float* outLeft,
                                                                     float* outRight, std::uint32_t sampleCount,
                                                                     std::uint32_t frame)
{
    ChorusSchedule widest = ChorusSchedule::FourFrameGroups;
    const bool ringFits = engine.bufferLength <= kLongestVectorRing;
    while (frame < sampleCount) {
        if (ringFits && sampleCount - frame >= kGroupFrames && engine.writeIndex + kGroupFrames <= engine.bufferLength) {
            const std::uint32_t rest = sampleCount - frame;
            std::uint32_t done;
            const SmoothedValue& blend = engine.inputModeSmoother;
            const SmoothedValue& depth = engine.depthSmoother;
            if (blend.current == blend.target && depth.current == depth.target) {
                const bool wet = !kFrameArithmetic.bypasses(depth.target);
                const bool mono = kFrameArithmetic.isMono(blend.target);
                const float* const in[2] = {inLeft + frame, inRight + frame};
                float* const out[2] = {outLeft + frame, outRight + frame};
#if TAMBERLY_HAVE_EIGHT_FRAMES
                if constexpr (kSettled == SettledGroups::OfEight) {
                    done = settledEightFrameRun(engine, wet, mono, in, out, rest);
                    if (done != 0) {
                        widest = ChorusSchedule::EightFrameGroups;
                        frame += done;
                        continue;
                    }
                }
#endif
                done = withSettledMode(wet, mono, [&](auto kWet, auto kMono) {
                    return settledGroups<kWet, kMono>(engine, in[0], in[1], out[0], out[1], rest);
                });
            } else {
                done = glidingGroups(engine, inLeft + frame, inRight + frame, outLeft + frame, outRight + frame, rest);
            }
            if (done != 0) {
                frame += done;
                continue;
            }
        }
        // The ring's end, a smoother landing, a switch between dry and wet, the last frames.
        PerSampleState single(engine);
        stepFrame<TapFetch::OneAfterTheOther>(PerSampleConstants(engine), single, inLeft, inRight, outLeft, outRight,
                                              frame);
        ++frame;
    }
    recoverNonFiniteFilters(engine);
    return widest;
}

// A call of settled smoothers: its run of groups, then (only where the run stopped short: the
// ring's end, the last frames) the general loop for the rest.
template <bool kWet, bool kMono>
TAMBERLY_GROUP_LOOP void settledCall(ChorusEngine& engine, const float* inLeft, const float* inRight, float* outLeft,
                                     float* outRight, std::uint32_t sampleCount)
{
    const std::uint32_t done = settledRun<kWet, kMono>(engine, inLeft, inRight, outLeft, outRight, sampleCount);
    if (done == sampleCount) {
        recoverNonFiniteFilters(engine);
        return;
    }
    processGroupedFrom<SettledGroups::OfFour>(engine, inLeft, inRight, outLeft, outRight, sampleCount, done);
}

// A call of at least one group, under the four-frame schedule. Settled smoothers, the usual case at every block size, go
// straight to their run of groups: this part needs no vector instructions, so it inlines into
// process and each branch ends in a jump.
[[gnu::always_inline]] inline void processGrouped(ChorusEngine& engine, const float* inLeft, const float* inRight,
                                                  float* outLeft, float* outRight, std::uint32_t sampleCount)
{
    const SmoothedValue& blend = engine.inputModeSmoother;
    const SmoothedValue& depth = engine.depthSmoother;
    if (engine.bufferLength <= kLongestVectorRing && engine.writeIndex + kGroupFrames <= engine.bufferLength &&
        blend.current == blend.target && depth.current == depth.target) {
        const bool wet = !kFrameArithmetic.bypasses(depth.target);
        const bool mono = kFrameArithmetic.isMono(blend.target);
        withSettledMode(wet, mono, [&](auto kWet, auto kMono) {
            settledCall<kWet, kMono>(engine, inLeft, inRight, outLeft, outRight, sampleCount);
        });
        return;
    }
    processGroupedFrom<SettledGroups::OfFour>(engine, inLeft, inRight, outLeft, outRight, sampleCount, 0);
}

} // namespace

#endif // TAMBERLY_HAVE_VECTOR_FMA

// ---- Dispatch -----------------------------------------------------------------------------------

ChorusSchedule ChorusEngine::activeSchedule()
{
    if (kEightFramesAvailable) {
        return ChorusSchedule::EightFrameGroups;
    }
    return kVectorFmaAvailable ? ChorusSchedule::FourFrameGroups : ChorusSchedule::PerSample;
}

bool ChorusEngine::canRun(ChorusSchedule schedule)
{
    switch (schedule) {
    case ChorusSchedule::PerSample: return true;
    case ChorusSchedule::FourFrameGroups: return kVectorFmaAvailable;
    case ChorusSchedule::EightFrameGroups: return kEightFramesAvailable;
    }
    return false;
}

// Each branch ends in a call that the compiler passes straight on (a jump), so a short call costs
// a few instructions here.
void ChorusEngine::process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                           std::uint32_t sampleCount)
{
    // A single frame first: with one frame per call this test is most of the dispatch.
    if (sampleCount == 1) {
        singleFrame(*this, inLeft, inRight, outLeft, outRight);
        return;
    }
#if TAMBERLY_HAVE_VECTOR_FMA
    if (sampleCount >= kGroupFrames && kVectorFmaAvailable) {
        if (kEightFramesAvailable) {
            processGroupedFrom<SettledGroups::OfEight>(*this, inLeft, inRight, outLeft, outRight, sampleCount, 0);
        } else {
            processGrouped(*this, inLeft, inRight, outLeft, outRight, sampleCount);
        }
        return;
    }
#endif
    processPerSample(inLeft, inRight, outLeft, outRight, sampleCount);
}

ChorusSchedule ChorusEngine::processWith(ChorusSchedule schedule, const float* inLeft, const float* inRight,
                                         float* outLeft, float* outRight, std::uint32_t sampleCount)
{
#if TAMBERLY_HAVE_VECTOR_FMA
    if (schedule == ChorusSchedule::EightFrameGroups && kEightFramesAvailable && sampleCount >= kGroupFrames) {
        return processGroupedFrom<SettledGroups::OfEight>(*this, inLeft, inRight, outLeft, outRight, sampleCount, 0);
    }
    if (schedule == ChorusSchedule::FourFrameGroups && kVectorFmaAvailable && sampleCount >= kGroupFrames) {
        processGrouped(*this, inLeft, inRight, outLeft, outRight, sampleCount);
        return ChorusSchedule::FourFrameGroups;
    }
#else
    (void)schedule;
#endif
    processPerSample(inLeft, inRight, outLeft, outRight, sampleCount);
    return ChorusSchedule::PerSample;
}

} // namespace tamberly
