#pragma once

// The per-frame arithmetic of the chorus, every step written once for either lane type of
// ChorusLanes.h, with every constant it uses named once. The per-sample loop runs it on single
// floats and the grouped schedule on four lanes at a time; what differs between the two is only
// how frames are grouped into lanes and how the tap samples are fetched.
//
// The grouping of every expression is part of the result: each fusedMultiplyAdd is rounded once,
// everything else on its own (the build turns contraction off).
#include "ChorusLanes.h"

#include <type_traits>

namespace tamberly {

template <class Lanes>
struct FrameArithmetic {
    // Smoothers: a step lands on the target once the distance before it is below this.
    Lanes landingDistance = broadcast<Lanes>(1e-7f);
    // Depth in ms: below the bypass depth a frame is dry; a depth above the cap is used as the cap.
    Lanes bypassDepthMs = broadcast<Lanes>(0.001f);
    Lanes depthCapMs = broadcast<Lanes>(4.0f);
    Lanes zero = broadcast<Lanes>(0.0f);
    // Below the knee the wet gain fades in proportion to the depth: 4 is 1 / 0.25 ms.
    Lanes gainKneeMs = broadcast<Lanes>(0.25f);
    Lanes gainKneeSlope = broadcast<Lanes>(4.0f);
    // A blend of exactly one feeds the right channel from the left input.
    Lanes one = broadcast<Lanes>(1.0f);
    // The LFO: phase counts cycles; the triangle is read a quarter cycle ahead, so that it starts
    // at 0 and rises to its peak of 1 at a quarter cycle.
    Lanes quarterCycle = broadcast<Lanes>(0.25f);
    Lanes threeQuarterCycles = broadcast<Lanes>(0.75f);
    Lanes half = broadcast<Lanes>(0.5f); // also a Catmull-Rom weight
    Lanes triangleSlope = broadcast<Lanes>(-4.0f);
    // Tap centres; the depth sweeps them in opposite directions.
    Lanes leftCentreMs = broadcast<Lanes>(9.0f);
    Lanes rightCentreMs = broadcast<Lanes>(14.0f);
    // Catmull-Rom weights.
    Lanes threeHalves = broadcast<Lanes>(1.5f);
    Lanes two = broadcast<Lanes>(2.0f);
    Lanes minusFiveHalves = broadcast<Lanes>(-2.5f);
    Lanes minusHalf = broadcast<Lanes>(-0.5f);

    // ---- Smoothers ----

    // One step of a smoother from `current` towards `target`.
    [[gnu::always_inline]] Lanes glide(Lanes current, Lanes target, Lanes coefficient) const
    {
        return fusedMultiplyAdd(current - target, coefficient, target);
    }

    // The step from `current` to `next` ends on the target instead: it no longer moves the value,
    // or the distance before it was below landingDistance.
    [[gnu::always_inline]] auto landsOnTarget(Lanes current, Lanes next, Lanes target) const
    {
        // On single floats the second test is a branch of its own, so no flag needs a register.
        if constexpr (std::is_same_v<Lanes, float>) {
            return (next == current) || (magnitude(current - target) < landingDistance);
        } else {
            return (next == current) | (magnitude(current - target) < landingDistance);
        }
    }

    // ---- Input ----

    // The right channel's feed: the left input at a blend of exactly one, otherwise the crossfade.
    [[gnu::always_inline]] Lanes rightFeed(Lanes left, Lanes right, Lanes blend) const
    {
        return isMono(blend) ? left : crossfade(left, right, blend);
    }

    [[gnu::always_inline]] auto isMono(Lanes blend) const { return blend == one; }

    [[gnu::always_inline]] static Lanes crossfade(Lanes left, Lanes right, Lanes blend)
    {
        return fusedMultiplyAdd(blend, left - right, right);
    }

    // What a frame records into its delay line: a NaN or an infinity would stay there for the
    // taps to read for the next 18 ms, so it goes in as +0.0; the frame's own output still
    // carries it.
    [[gnu::always_inline]] static Lanes recorded(Lanes sample) { return finiteOrZero(sample); }

    // ---- Depth ----

    [[gnu::always_inline]] Lanes effectiveDepth(Lanes smoothedDepth) const
    {
        return bypasses(smoothedDepth) ? zero : (smoothedDepth < depthCapMs ? smoothedDepth : depthCapMs);
    }

    // The dry bypass: the frame outputs its dry feeds; the LFO and the filters hold.
    [[gnu::always_inline]] auto isDry(Lanes depth) const { return depth == zero; }

    // The same test on the smoothed depth: an effective depth is zero exactly when the smoothed
    // one is below the bypass depth (a capped depth is at least that, and a NaN is capped).
    [[gnu::always_inline]] auto bypasses(Lanes smoothedDepth) const { return smoothedDepth < bypassDepthMs; }

    [[gnu::always_inline]] Lanes wetGain(Lanes depth, Lanes wetLevel) const
    {
        const Lanes faded = (depth * wetLevel) * gainKneeSlope;
        // An effective depth is never a NaN, so the knee test reads the same either way round; on
        // a single float this way lets an x86-64 comparison take the knee straight from memory.
        if constexpr (std::is_same_v<Lanes, float>) {
            return depth >= gainKneeMs ? wetLevel : faded;
        } else {
            return depth < gainKneeMs ? faded : wetLevel;
        }
    }

    // ---- LFO ----

    [[gnu::always_inline]] Lanes triangle(Lanes phase) const
    {
        const Lanes ahead = phase < threeQuarterCycles ? phase + quarterCycle : phase - threeQuarterCycles;
        return fusedMultiplyAdd(triangleSlope, magnitude(ahead - half), one);
    }

    // The increment is at most 10 Hz / 200 Hz, so an advanced phase stays below 2 and removing
    // its whole part is one conditional subtraction, taken once the phase reaches a whole cycle.
    [[gnu::always_inline]] auto completesCycle(Lanes advancedPhase) const { return advancedPhase >= one; }

    [[gnu::always_inline]] Lanes advancedPhase(Lanes phase, Lanes increment) const
    {
        const Lanes advanced = phase + increment;
        return completesCycle(advanced) ? advanced - one : advanced;
    }

    // ---- Taps ----

    // A tap's delay in ms: the left tap is swept by +depth, the right by -depth.
    [[gnu::always_inline]] Lanes delayMs(Lanes sweepDepth, Lanes triangleValue, Lanes centreMs) const
    {
        return fusedMultiplyAdd(sweepDepth, triangleValue, centreMs);
    }

    [[gnu::always_inline]] static Lanes samples(Lanes ms, Lanes samplesPerMs) { return ms * samplesPerMs; }

    // Setup of a call: the rate in samples per millisecond.
    static float samplesPerMs(float sampleRate) { return sampleRate * 0.001f; }

    // The cubic's position between y1 (0) and y2 (1) for a delay whose whole part is `whole`.
    template <class Whole>
    [[gnu::always_inline]] Lanes cubicPosition(Lanes delay, Whole whole) const
    {
        return asFloat(whole) + (one - delay);
    }

    // Four-point Catmull-Rom through y0 ... y3 at position t, in its nested order.
    [[gnu::always_inline]] Lanes catmullRom(Lanes y0, Lanes y1, Lanes y2, Lanes y3, Lanes t) const
    {
        const Lanes c3 = fusedMultiplyAdd(half, y3 - y0, threeHalves * (y1 - y2));
        Lanes c2 = fusedMultiplyAdd(two, y2, y0);
        c2 = fusedMultiplyAdd(minusFiveHalves, y1, c2);
        c2 = fusedMultiplyAdd(minusHalf, y3, c2);
        Lanes p = fusedMultiplyAdd(t, c3, c2);
        p = t * p;
        p = fusedMultiplyAdd(half, y2 - y0, p);
        return fusedMultiplyAdd(t, p, y1);
    }

    // ---- Filters and mix ----

    // One step of the one-pole high-pass, from the difference between this input and the last:
    // the feedback product rounded on its own, the input term fused into the sum.
    [[gnu::always_inline]] static Lanes highPassOfDifference(Lanes inputDifference, Lanes lastOutput, Lanes pole,
                                                             Lanes inputWeight)
    {
        return fusedMultiplyAdd(inputWeight, inputDifference, pole * lastOutput);
    }

    [[gnu::always_inline]] static Lanes highPass(Lanes input, Lanes lastInput, Lanes lastOutput, Lanes pole,
                                                 Lanes inputWeight)
    {
        return highPassOfDifference(input - lastInput, lastOutput, pole, inputWeight);
    }

    // An output: its dry feed plus the gain times its own tap less the other side's high-passed tap.
    [[gnu::always_inline]] static Lanes wetMix(Lanes dry, Lanes gain, Lanes ownTap, Lanes otherHighPassed)
    {
        return fusedMultiplyAdd(gain, ownTap - otherHighPassed, dry);
    }
};

// The single-float form; its constants fold into the code.
inline constexpr FrameArithmetic<float> kFrameArithmetic{};

// The lane form for code outside a loop, where each constant is used once or twice. On x86-64 it
// is defined out of line, so that each constant stays an operand in memory: seen, the compiler
// would build it by broadcasting a scalar, an instruction per constant.
#if defined(__x86_64__)
extern const FrameArithmetic<FloatLanes> kLaneArithmetic __attribute__((visibility("hidden")));
#if TAMBERLY_HAVE_EIGHT_FRAMES
// The same for the eight-frame groups: with every constant in memory, their loop keeps its 32
// vector registers for the values it carries.
extern const FrameArithmetic<WideFloatLanes> kWideLaneArithmetic __attribute__((visibility("hidden")));
#endif
#else
inline constexpr FrameArithmetic<FloatLanes> kLaneArithmetic{};
#endif

} // namespace tamberly
