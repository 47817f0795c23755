#pragma once

// The per-frame arithmetic of the chorus, every step written once over a set of lane
// operations: ScalarOps below for one float at a time, or the vector lanes of ChorusLanes.h,
// W frames side by side. The per-sample loop and the staged schedule both
// run these steps; what differs between them is only how frames are laid out in lanes and how
// the tap samples are fetched. Every constant a step uses is named once, here.
//
// The grouping of every expression is part of the result: each fusedMultiplyAdd is rounded once,
// everything else on its own (the build turns contraction off).
#include <cstdint>
#include <cstring>

namespace tamberly {

// One float at a time. Nothing here needs an instruction set of its own: the fused multiply-add
// is the compiler's builtin, one instruction where the translation unit is compiled for FMA and
// the C library's correctly rounded fmaf elsewhere.
struct ScalarOps {
    using Lanes = float;
    using WholeLanes = std::uint64_t;
    static constexpr int kWidth = 1;

    [[gnu::always_inline]] static constexpr float broadcast(float value) { return value; }
    [[gnu::always_inline]] static float fusedMultiplyAdd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
    [[gnu::always_inline]] static float magnitude(float x) { return __builtin_fabsf(x); }

    // The value itself when finite, +0.0 for a NaN or an infinity: a test of the exponent bits,
    // with no floating-point comparison, so no exception even for a signalling NaN.
    [[gnu::always_inline]] static float finiteOrZero(float x)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : x;
    }

    // A delay's whole number of samples, truncated towards zero. Delays are positive and shorter
    // than any ring that can exist (below 2^56 samples), so the signed conversion, a single
    // instruction, gives the same number as an unsigned one.
    [[gnu::always_inline]] static std::uint64_t wholeSamples(float delay)
    {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(delay));
    }
    [[gnu::always_inline]] static float asFloat(std::uint64_t whole)
    {
        return static_cast<float>(static_cast<std::int64_t>(whole));
    }
};

template <class Ops>
struct FrameArithmetic {
    using Lanes = typename Ops::Lanes;

    // Smoothers: a step lands on the target once the distance before it is below this.
    Lanes landingDistance = Ops::broadcast(1e-7f);
    // Depth in ms: below the bypass depth a frame is dry; a depth above the cap is used as the cap.
    Lanes bypassDepthMs = Ops::broadcast(0.001f);
    Lanes depthCapMs = Ops::broadcast(4.0f);
    Lanes zero = Ops::broadcast(0.0f);
    // Below the knee the wet gain fades in proportion to the depth: 4 is 1 / 0.25 ms.
    Lanes gainKneeMs = Ops::broadcast(0.25f);
    Lanes gainKneeSlope = Ops::broadcast(4.0f);
    // A blend of exactly one feeds the right channel from the left input.
    Lanes one = Ops::broadcast(1.0f);
    // The LFO: phase counts cycles; the triangle is read a quarter cycle ahead, so that it starts
    // at 0 and rises to its peak of 1 at a quarter cycle.
    Lanes quarterCycle = Ops::broadcast(0.25f);
    Lanes threeQuarterCycles = Ops::broadcast(0.75f);
    Lanes half = Ops::broadcast(0.5f); // also a Catmull-Rom weight
    Lanes triangleSlope = Ops::broadcast(-4.0f);
    // Tap centres; the depth sweeps them in opposite directions.
    Lanes leftCentreMs = Ops::broadcast(9.0f);
    Lanes rightCentreMs = Ops::broadcast(14.0f);
    // Catmull-Rom weights.
    Lanes threeHalves = Ops::broadcast(1.5f);
    Lanes two = Ops::broadcast(2.0f);
    Lanes minusFiveHalves = Ops::broadcast(-2.5f);
    Lanes minusHalf = Ops::broadcast(-0.5f);

    // ---- Smoothers ----

    // One step of a smoother from `current` towards `target`.
    [[gnu::always_inline]] Lanes glide(Lanes current, Lanes target, Lanes coefficient) const
    {
        return Ops::fusedMultiplyAdd(current - target, coefficient, target);
    }

    // The step from `current` to `next` ends on the target instead: it no longer moves the value,
    // or the distance before it was below landingDistance.
    [[gnu::always_inline]] auto landsOnTarget(Lanes current, Lanes next, Lanes target) const
    {
        return (next == current) | (Ops::magnitude(current - target) < landingDistance);
    }

    // A smoother's whole step: the value after it. A smoother on its target takes the target's
    // bits (from -0.0 to +0.0 too), so that a settled smoother is the same to the bit from then
    // on; otherwise it glides, and ends on the target once it lands.
    [[gnu::always_inline]] Lanes smootherStep(Lanes current, Lanes target, Lanes coefficient) const
    {
        if constexpr (Ops::kWidth == 1) {
            // The usual case on single floats, without the glide's arithmetic (a library call
            // where the processor has no fused multiply-add).
            if (current == target) {
                return target;
            }
        }
        const Lanes next = glide(current, target, coefficient);
        return (current == target) | landsOnTarget(current, next, target) ? target : next;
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
        return Ops::fusedMultiplyAdd(blend, left - right, right);
    }

    // What a frame records into its delay line: a NaN or an infinity would stay there for the
    // taps to read for the next 18 ms, so it goes in as +0.0; the frame's own output still
    // carries it.
    [[gnu::always_inline]] static Lanes recorded(Lanes sample) { return Ops::finiteOrZero(sample); }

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
        if constexpr (Ops::kWidth == 1) {
            return depth >= gainKneeMs ? wetLevel : faded;
        } else {
            return depth < gainKneeMs ? faded : wetLevel;
        }
    }

    // ---- LFO ----

    [[gnu::always_inline]] Lanes triangle(Lanes phase) const
    {
        const Lanes ahead = phase < threeQuarterCycles ? phase + quarterCycle : phase - threeQuarterCycles;
        return Ops::fusedMultiplyAdd(triangleSlope, Ops::magnitude(ahead - half), one);
    }

    // The increment is at most 10 Hz / 200 Hz, so an advanced phase stays below 2 and removing
    // its whole part is one conditional subtraction, taken once the phase reaches a whole cycle.
    [[gnu::always_inline]] auto completesCycle(Lanes advancedPhase) const { return advancedPhase >= one; }

    [[gnu::always_inline]] Lanes advancedPhase(Lanes phase, Lanes increment) const
    {
        const Lanes advanced = phase + increment;
        if constexpr (Ops::kWidth == 1) {
            // A branch, rarely taken (once a cycle of the LFO): the phase's frame-to-frame chain is
            // then the addition alone, where a selection would add the compare and the subtraction.
            if (__builtin_expect(completesCycle(advanced), 0)) {
                return advanced - one;
            }
            return advanced;
        } else {
            return completesCycle(advanced) ? advanced - one : advanced;
        }
    }

    // ---- Taps ----

    // A tap's delay in ms: the left tap is swept by +depth, the right by -depth.
    [[gnu::always_inline]] Lanes delayMs(Lanes sweepDepth, Lanes triangleValue, Lanes centreMs) const
    {
        return Ops::fusedMultiplyAdd(sweepDepth, triangleValue, centreMs);
    }

    [[gnu::always_inline]] static Lanes samples(Lanes ms, Lanes samplesPerMs) { return ms * samplesPerMs; }

    // Setup of a call: the rate in samples per millisecond.
    static float samplesPerMs(float sampleRate) { return sampleRate * 0.001f; }

    // The cubic's position between y1 (0) and y2 (1) for a delay whose whole part is `whole`.
    template <class Whole>
    [[gnu::always_inline]] Lanes cubicPosition(Lanes delay, Whole whole) const
    {
        return Ops::asFloat(whole) + (one - delay);
    }

    // Four-point Catmull-Rom through y0 ... y3 at position t, in its nested order.
    [[gnu::always_inline]] Lanes catmullRom(Lanes y0, Lanes y1, Lanes y2, Lanes y3, Lanes t) const
    {
        const Lanes c3 = Ops::fusedMultiplyAdd(half, y3 - y0, threeHalves * (y1 - y2));
        Lanes c2 = Ops::fusedMultiplyAdd(two, y2, y0);
        c2 = Ops::fusedMultiplyAdd(minusFiveHalves, y1, c2);
        c2 = Ops::fusedMultiplyAdd(minusHalf, y3, c2);
        Lanes p = Ops::fusedMultiplyAdd(t, c3, c2);
        p = t * p;
        p = Ops::fusedMultiplyAdd(half, y2 - y0, p);
        return Ops::fusedMultiplyAdd(t, p, y1);
    }

    // ---- Filters and mix ----

    // One step of the one-pole high-pass over its state: the feedback product rounded on its own,
    // the input term fused into the sum. On single floats it is one filter; in lanes, filters side
    // by side (the stages step both channels' filters in the two lanes of a pair).
    [[gnu::always_inline]] static Lanes highPassStep(Lanes input, Lanes& lastInput, Lanes& lastOutput, Lanes pole,
                                                     Lanes inputWeight)
    {
        const Lanes output = Ops::fusedMultiplyAdd(inputWeight, input - lastInput, pole * lastOutput);
        lastOutput = output;
        lastInput = input;
        return output;
    }

    // Both outputs of a wet frame: each its dry feed plus the gain times its own tap less the
    // other side's high-passed tap. Above the filters' corner the two sides carry the same
    // difference with opposite signs.
    struct Outputs {
        Lanes left, right;
    };
    [[gnu::always_inline]] static Outputs mix(Lanes dryLeft, Lanes dryRight, Lanes gain, Lanes leftTap, Lanes rightTap,
                                              Lanes leftHighPassed, Lanes rightHighPassed)
    {
        return {Ops::fusedMultiplyAdd(gain, leftTap - rightHighPassed, dryLeft),
                Ops::fusedMultiplyAdd(gain, rightTap - leftHighPassed, dryRight)};
    }
};

// The single-float form; its constants fold into the code.
inline constexpr FrameArithmetic<ScalarOps> kFrameArithmetic{};

} // namespace tamberly
