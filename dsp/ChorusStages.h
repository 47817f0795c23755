#pragma once

// The staged signal path: a call goes through in vectors of W frames (LaneOps<W>), each vector
// through three stages:
//
//   ahead   frame by frame, one vector ahead of its taps: the two smoothers (side by side, while
//           they glide) and the LFO phase; then, across the vector, each frame's depth and gain;
//   front   across the vector: the feeds, the record, the delays and both four-point taps;
//   back    frame by frame, one vector behind: both channels' high-pass filters side by side in
//           one pair; then, across the vector, the mix into the host's outputs.
//
// One loop iteration steps the next vector ahead, the current one through the front and the
// previous one through the back, all in registers: the carried chains (phase, smoothers, filters)
// of one vector run beside the wide work of another, which an in-order core needs to issue them
// together and an out-of-order one does anyway.
//
// The state the stages step is the engine's own (its filters, smoothers, phase and write
// position): the pair types below read it at the start of a call and write it back at the end.
// How the controls reach the stages is a type: SettledControls when both smoothers sit on their
// targets for the whole call (every frame has the targets' blend, depth and gain), GlidingControls
// otherwise (each vector carries its frames' values from the ahead stage to the others).
//
// The ring bounds a vector: it is recorded before its taps are read, so no frame of it may
// overwrite a cell that a tap of an earlier frame of it still reads. Where the ring leaves fewer
// frames clear than a vector holds (ringClearance), the call takes the per-sample loop.
#include "ChorusEngine.h"
#include "ChorusLanes.h"
#include "ChorusPerSample.h"
#include "ChorusScratch.h"
#include "ChorusStep.h"
#include "ChorusUnits.h"

#include <type_traits>
#include <utility>

namespace tamberly {
namespace {
// Frames that one vector may record before its taps read: the ring's length less the cells that the
// longest tap spans behind the frame just written. A tap of whole part j reads the cells j - 1 to
// j + 2 behind its frame; the longest delay is 18 ms (4 ms more than the 14 ms right centre),
// which the delay arithmetic reaches exactly.
[[gnu::always_inline]] inline std::uint64_t ringClearance(const ChorusEngine& engine)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    const float longest = step.samples(step.delayMs(-step.depthCapMs, -step.one, step.rightCentreMs),
                                       FrameArithmetic<ScalarOps>::samplesPerMs(engine.sampleRate));
    return engine.bufferLength - ScalarOps::wholeSamples(longest) - 2;
}

// The per-frame arithmetic's constants in lanes, laid out by the compiler: each is an operand in
// memory, not a broadcast per call. Constant-initialised: a unit's code must not run when the
// library is loaded, since the processor may lack its instructions.
template <int W>
constexpr FrameArithmetic<LaneOps<W>> kLaneArithmetic{};

using PairOps = LaneOps<4>;
using PairLanes = PairOps::Lanes;

// Calls f(k) for the frames k = 0 ... frames - 1 of a vector, in order, unrolled: the
// frame-by-frame stages cost no loop control, and every lane a frame's value goes to is a constant,
// so no vector needs the stack to have one of its lanes set. A vector of fewer frames, and the
// call's last vector (bounded), test each lane: the call's last vector then costs the same whatever
// its frames, so that a call never costs less than a shorter one.
template <int W, class F, class Pad>
[[gnu::always_inline]] inline void forFrames(std::uint32_t frames, bool bounded, F&& f, Pad&& pad)
{
    if (!bounded && frames == W) {
#pragma GCC unroll 16
        for (std::uint32_t k = 0; k < W; ++k) {
            f(k);
        }
    } else {
#pragma GCC unroll 16
        for (std::uint32_t k = 0; k < W; ++k) {
            if (k < frames) {
                f(k);
            } else {
                pad(k);
            }
        }
    }
}

// The same with lanes past the last frame left alone.
template <int W, class F>
[[gnu::always_inline]] inline void forFrames(std::uint32_t frames, bool bounded, F&& f)
{
    forFrames<W>(frames, bounded, f, [](std::uint32_t) {});
}

// Calls f(std::integral_constant<int, k>) for k = 0 ... W - 1: for steps that pick lanes by number.
template <class F, int... K>
[[gnu::always_inline]] inline void forLanes(F&& f, std::integer_sequence<int, K...>)
{
    (f(std::integral_constant<int, K>{}), ...);
}
template <int W, class F>
[[gnu::always_inline]] inline void forLanes(F&& f)
{
    forLanes(f, std::make_integer_sequence<int, W>{});
}

// Both channels' filters in the lanes of a pair, {left, right, left, right}, over the engine's two
// filters: one multiply and one fused multiply-add a frame on the carried chain.
struct HighPassPair {
    OnePoleHighPass (&filters)[2];
    PairLanes outputs, inputs, poles, inputWeights;

    explicit HighPassPair(OnePoleHighPass (&engineFilters)[2])
        : filters(engineFilters),
          outputs{filters[0].lastOutput, filters[1].lastOutput, filters[0].lastOutput, filters[1].lastOutput},
          inputs{filters[0].lastInput, filters[1].lastInput, filters[0].lastInput, filters[1].lastInput},
          poles{filters[0].a, filters[1].a, filters[0].a, filters[1].a},
          inputWeights{filters[0].b, filters[1].b, filters[0].b, filters[1].b}
    {
    }
    ~HighPassPair()
    {
        filters[0].lastOutput = outputs[0];
        filters[1].lastOutput = outputs[1];
        filters[0].lastInput = inputs[0];
        filters[1].lastInput = inputs[1];
    }

    [[gnu::always_inline]] PairLanes step(PairLanes taps)
    {
        return FrameArithmetic<PairOps>::highPassStep(taps, inputs, outputs, poles, inputWeights);
    }
};

// Both smoothers in the lanes of a pair, {blend, depth, blend, depth}, over the engine's two.
struct SmootherPair {
    SmoothedValue& blend;
    SmoothedValue& depth;
    PairLanes current, target, coefficient;

    SmootherPair(SmoothedValue& engineBlend, SmoothedValue& engineDepth)
        : blend(engineBlend), depth(engineDepth), current{blend.current, depth.current, blend.current, depth.current},
          target{blend.target, depth.target, blend.target, depth.target},
          coefficient{blend.coefficient, depth.coefficient, blend.coefficient, depth.coefficient}
    {
    }
    ~SmootherPair()
    {
        blend.current = current[0];
        depth.current = current[1];
    }

    // The frames of a vector: each frame's blend and smoothed depth into lanes. While the smoothers
    // glide, a step is only the glide: a smoother lands at most once, and whether it does in the
    // vector shows at its last step (the distance to the target only shrinks, and a glide that
    // stops moving stays stopped), so the vector is stepped again with the landing test only then.
    // A smoother on its target to the bit keeps the target's bits throughout.
    template <int W>
    [[gnu::always_inline]] void stepFrames(std::uint32_t frames, bool bounded, float* pairs,
                                           typename LaneOps<W>::Lanes& blends, typename LaneOps<W>::Lanes& depths)
    {
        const FrameArithmetic<PairOps>& step = kLaneArithmetic<4>;
        using Mask = PairOps::IntLanes;
        // Each frame's pair into its lanes: four lanes (NEON) take them one by one; wider vectors'
        // pairs go through the scratch, a store a frame, and are split apart as whole vectors.
        const auto keep = [&](std::uint32_t k, PairLanes pair) __attribute__((always_inline)) {
            if constexpr (W == 4) {
                blends[k] = pair[0];
                depths[k] = pair[1];
            } else {
                storePair(pairs + 2 * k, pair);
            }
        };
        // On its target to the bit, a smoother's glide gives the target again, unless the target
        // is -0.0 (the glide gives +0.0) or not finite: then the vector takes the exact steps.
        const Mask onTarget = (Mask)current == (Mask)target;
        const Mask exponent = (Mask)(PairOps::UIntLanes{} + 0x7f800000u);
        const Mask glideKeepsTarget = ((Mask)target != (Mask)(PairOps::UIntLanes{} + 0x80000000u)) &
                                      (((Mask)target & exponent) != exponent);
        PairLanes before = current, after = current;
        bool landed = true;
        if (__builtin_expect(!PairOps::anyLane(onTarget & ~glideKeepsTarget), 1)) {
            forFrames<W>(
                frames, bounded,
                [&](std::uint32_t k) {
                    before = after;
                    after = step.glide(after, target, coefficient);
                    keep(k, after);
                },
                [&](std::uint32_t k) { keep(k, after); });
            const Mask lands = ((before == target) | step.landsOnTarget(before, after, target)) & ~onTarget;
            landed = PairOps::anyLane(lands);
            if (__builtin_expect(!landed, 1)) {
                current = after;
            }
        }
        if (__builtin_expect(landed, 0)) {
            forFrames<W>(
                frames, bounded,
                [&](std::uint32_t k) {
                    current = step.smootherStep(current, target, coefficient);
                    keep(k, current);
                },
                [&](std::uint32_t k) { keep(k, current); });
        }
        if constexpr (W != 4) {
            const typename LaneOps<W>::Lanes pairs0 = LaneOps<W>::load(pairs);
            const typename LaneOps<W>::Lanes pairs1 = LaneOps<W>::load(pairs + W);
            blends = blockShuffle<EvenLanes, W>(pairs0, pairs1);
            depths = blockShuffle<OddLanes, W>(pairs0, pairs1);
        }
    }
};

// The smoothers of a call whose smoothers are settled: nothing to step.
struct NoSmoothers {
    NoSmoothers(SmoothedValue&, SmoothedValue&) {}
};

// What every vector stage of a call shares.
template <int W>
struct CallLanes {
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    using UIntLanes = typename Ops::UIntLanes;

    ChorusEngine& engine;
    const float* inLeft;
    const float* inRight;
    float* outLeft;
    float* outRight;
    float* lines[2];
    std::uint64_t bufferLength;
    std::uint64_t written; // the write position of the call's first frame
    UIntLanes ringMask;
    Lanes samplesPerMs;
    float lfoIncrement;

    CallLanes(ChorusEngine& chorus, const ChorusCall& call)
        : engine(chorus), inLeft(call.inLeft), inRight(call.inRight), outLeft(call.outLeft), outRight(call.outRight),
          lines{call.lineLeft, call.lineRight}, bufferLength(chorus.bufferLength), written(chorus.writeIndex),
          ringMask(UIntLanes{} + static_cast<std::uint32_t>(chorus.bufferLength - 1)),
          samplesPerMs(Ops::broadcast(FrameArithmetic<ScalarOps>::samplesPerMs(chorus.sampleRate))),
          lfoIncrement(chorus.lfoIncrement)
    {
    }
};

// ---- Controls -----------------------------------------------------------------------------------

// What the frames of one vector are: what the phase and the filters do with them.
constexpr std::uint8_t kWetFrames = 0;   // every frame wet
constexpr std::uint8_t kDryFrames = 1;   // every frame dry: the phase and the filters hold
constexpr std::uint8_t kMixedFrames = 2; // some of each, or fewer frames than lanes

// The phases of a vector's frames, every one of them wet. The phase only grows until it wraps, so
// the last sum tells whether a cycle was completed in the vector; only then are its frames stepped
// again with the wrap. Lanes past the last frame repeat its phase, as the smoothers' lanes repeat
// its values: their taps then read on from its cells, and the vector's taps stay consecutive.
template <int W>
[[gnu::always_inline]] inline typename LaneOps<W>::Lanes wetPhases(float& phase, float increment,
                                                                    std::uint32_t frames, bool bounded)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    typename LaneOps<W>::Lanes phases = {};
    float sum = phase, last = phase;
    forFrames<W>(
        frames, bounded,
        [&](std::uint32_t k) {
            phases[k] = sum;
            last = sum;
            sum = sum + increment;
        },
        [&](std::uint32_t k) { phases[k] = last; });
    if (__builtin_expect(!step.completesCycle(sum), 1)) {
        phase = sum;
        return phases;
    }
    forFrames<W>(
        frames, bounded,
        [&](std::uint32_t k) {
            phases[k] = phase;
            last = phase;
            phase = step.advancedPhase(phase, increment);
        },
        [&](std::uint32_t k) { phases[k] = last; });
    return phases;
}

// Both smoothers on their targets to the bit for the whole call: every frame is wet, with the
// targets' blend, depth and gain.
template <int W>
struct SettledControls {
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    Lanes blend, depth, gain;

    // One vector's frames, from the ahead stage to the front, and what of them the back needs.
    struct Vector {
        Lanes phases;
    };
    struct Back {};
    [[gnu::always_inline]] static Back backOf(const Vector&) { return {}; }

    explicit SettledControls(const ChorusEngine& engine)
    {
        const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
        const float settledDepth = step.effectiveDepth(engine.depthSmoother.target);
        blend = Ops::broadcast(engine.inputModeSmoother.target);
        depth = Ops::broadcast(settledDepth);
        gain = Ops::broadcast(step.wetGain(settledDepth, engine.wetLevel));
    }

    [[gnu::always_inline]] Vector stepAhead(ChorusEngine&, NoSmoothers&, float& phase, float increment,
                                            std::uint32_t frames, bool bounded, std::uint32_t) const
    {
        return {wetPhases<W>(phase, increment, frames, bounded)};
    }

    [[gnu::always_inline]] static Lanes phasesOf(const Vector& v) { return v.phases; }
    [[gnu::always_inline]] Lanes blendOf(const Vector&) const { return blend; }
    [[gnu::always_inline]] Lanes depthOf(const Vector&) const { return depth; }
    [[gnu::always_inline]] Lanes gainOf(const Back&) const { return gain; }
    [[gnu::always_inline]] static constexpr std::uint8_t kindOf(const Back&) { return kWetFrames; }
    [[gnu::always_inline]] static bool isWet(const Back&, std::uint32_t) { return true; }
    [[gnu::always_inline]] static Lanes output(const Back&, Lanes wet, Lanes) { return wet; }
};

// The smoothers glide: each vector's frames' blend, depth, gain and wet flags wait in the scratch
// from the ahead stage to the front and the back (StageScratch::Glide, one of two by turns).
template <int W>
struct GlidingControls {
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    using IntLanes = typename Ops::IntLanes;
    Lanes wetLevel;
    StageScratch::Glide* glides;

    struct Vector {
        const StageScratch::Glide* frames;
        std::uint8_t kind;
    };
    using Back = Vector;
    [[gnu::always_inline]] static Back backOf(const Vector& v) { return v; }

    GlidingControls(ChorusEngine& engine)
        : wetLevel(Ops::broadcast(engine.wetLevel)), glides(engine.scratch.glides)
    {
    }

    // Both smoothers frame by frame; then, across the vector, each frame's depth, gain and wet
    // flag; then the phase, which only wet frames advance.
    [[gnu::always_inline]] Vector stepAhead(ChorusEngine& engine, SmootherPair& smoothers, float& phase,
                                            float increment, std::uint32_t frames, bool bounded,
                                            std::uint32_t vector) const
    {
        const FrameArithmetic<Ops>& lanes = kLaneArithmetic<W>;
        const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
        StageScratch::Glide& glide = glides[vector % 2];
        Lanes blend = {}, smoothedDepth = {};
        smoothers.template stepFrames<W>(frames, bounded, engine.scratch.smoothed, blend, smoothedDepth);
        const Lanes depth = lanes.effectiveDepth(smoothedDepth);
        const IntLanes wet = ~lanes.bypasses(smoothedDepth);
        Ops::store(glide.blend, blend);
        Ops::store(glide.depth, depth);
        Ops::store(glide.gain, lanes.wetGain(depth, wetLevel));
        Ops::store(glide.wet, wet);
        engine.effectiveDepth = step.effectiveDepth(smoothers.current[1]);
        // Lanes past a vector's last frame hold no frame: such a vector counts as mixed, and so does
        // the call's last, so that it costs the same whatever its frames.
        const std::uint8_t kind = bounded             ? kMixedFrames
                                  : Ops::allLanes(wet) ? kWetFrames
                                  : Ops::anyLane(wet)  ? kMixedFrames
                                                       : kDryFrames;
        if (kind == kWetFrames) {
            Ops::store(glide.phases, wetPhases<W>(phase, increment, frames, bounded));
        } else {
            float last = phase;
            forFrames<W>(
                frames, bounded,
                [&](std::uint32_t k) {
                    glide.phases[k] = phase;
                    last = phase;
                    if (glide.wet[k] != 0) {
                        phase = step.advancedPhase(phase, increment);
                    }
                },
                [&](std::uint32_t k) { glide.phases[k] = last; });
        }
        return {&glide, kind};
    }

    [[gnu::always_inline]] static Lanes phasesOf(const Vector& v) { return Ops::load(v.frames->phases); }
    [[gnu::always_inline]] Lanes blendOf(const Vector& v) const { return Ops::load(v.frames->blend); }
    [[gnu::always_inline]] Lanes depthOf(const Vector& v) const { return Ops::load(v.frames->depth); }
    [[gnu::always_inline]] Lanes gainOf(const Back& v) const { return Ops::load(v.frames->gain); }
    [[gnu::always_inline]] static std::uint8_t kindOf(const Back& v) { return v.kind; }
    [[gnu::always_inline]] static bool isWet(const Back& v, std::uint32_t k) { return v.frames->wet[k] != 0; }
    [[gnu::always_inline]] static Lanes output(const Back& v, Lanes wet, Lanes dry)
    {
        return Ops::template load<IntLanes>(v.frames->wet) ? wet : dry;
    }
};

// ---- Host buffers and the lines -----------------------------------------------------------------

// A vector of the host's frames: whole lanes where the vector is whole and not the call's last,
// otherwise only its frames (the host's buffers end with the call). The call's last vector always
// goes the second way, so that a call never costs less than a shorter one.
template <int W>
[[gnu::always_inline]] inline typename LaneOps<W>::Lanes loadFrames(const float* p, std::uint32_t frames, bool bounded,
                                                                     float* bounce)
{
    using Ops = LaneOps<W>;
    return bounded ? Ops::loadFirst(p, frames, bounce) : Ops::load(p);
}

template <int W>
[[gnu::always_inline]] inline void storeFrames(float* p, typename LaneOps<W>::Lanes v, std::uint32_t frames,
                                               bool bounded, float* bounce)
{
    using Ops = LaneOps<W>;
    if (bounded) {
        Ops::storeFirst(p, v, frames, bounce);
    } else {
        Ops::store(p, v);
    }
}

// One vector of samples into a line at positions w ... w + frames - 1, each into both of its cells;
// a vector that meets the ring's end, or is the call's last (bounded), is stored frame by frame.
template <int W>
[[gnu::always_inline]] inline void recordFrames(float* line, std::uint64_t bufferLength, std::uint64_t written,
                                                typename LaneOps<W>::Lanes samples, std::uint32_t frames,
                                                bool bounded)
{
    using Ops = LaneOps<W>;
    if (!bounded && written + W <= bufferLength) {
        Ops::store(line + written, samples);
        Ops::store(line + written + bufferLength, samples);
        return;
    }
    for (std::uint32_t k = 0; k < frames; ++k) {
        const std::uint64_t position = (written + k) & (bufferLength - 1);
        line[position] = samples[k];
        line[position + bufferLength] = samples[k];
    }
}

// Where one line's taps of a vector start, and the cubic's position in each lane.
template <int W>
struct TapCells {
    typename LaneOps<W>::UIntLanes start;
    typename LaneOps<W>::Lanes position;
    // Whether the frames read consecutive cells, each one on from the last.
    typename LaneOps<W>::IntLanes consecutive;
};

template <int W>
[[gnu::always_inline]] inline TapCells<W> tapCells(const CallLanes<W>& lanes, typename LaneOps<W>::Lanes delay,
                                                   typename LaneOps<W>::UIntLanes base)
{
    using Ops = LaneOps<W>;
    const typename Ops::IntLanes whole = Ops::wholeSamples(delay);
    const typename Ops::UIntLanes start = (base - (typename Ops::UIntLanes)whole) & lanes.ringMask;
    return {start, kLaneArithmetic<W>.cubicPosition(delay, whole),
            (typename Ops::IntLanes)(start == Ops::laneOffsets() + start[0])};
}

// A tap whose frames read consecutive cells: rows y0 ... y3 are four loads, one cell apart.
template <int W>
[[gnu::always_inline]] inline typename LaneOps<W>::Lanes consecutiveTap(const float* line, const TapCells<W>& cells)
{
    using Ops = LaneOps<W>;
    const float* first = line + cells.start[0];
    return kLaneArithmetic<W>.catmullRom(Ops::load(first), Ops::load(first + 1), Ops::load(first + 2),
                                         Ops::load(first + 3), cells.position);
}

// Otherwise (a whole sample crossed inside the vector, or the ring's end) four cells from each
// lane's start, transposed so that row p holds cell p of every frame. The start indices go through
// memory, one load each, rather than being extracted lane by lane from the vector (two instructions
// each on x86-64, on the ports the transposes need). The empty asm keeps the compiler from turning
// the loads back into extractions.
template <int W>
[[gnu::always_inline]] inline typename LaneOps<W>::Lanes gatheredTap(const CallLanes<W>& lanes, const float* line,
                                                                      const TapCells<W>& cells)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    std::uint32_t* starts = lanes.engine.scratch.starts;
    Ops::store(starts, cells.start);
    asm("" : : "m"(*reinterpret_cast<const std::uint32_t(*)[W]>(starts)));
    Lanes y0 = gatherQuads<W>(line, starts + 0);
    Lanes y1 = gatherQuads<W>(line, starts + 1);
    Lanes y2 = gatherQuads<W>(line, starts + 2);
    Lanes y3 = gatherQuads<W>(line, starts + 3);
    Ops::transposeBlocks(y0, y1, y2, y3);
    return kLaneArithmetic<W>.catmullRom(y0, y1, y2, y3, cells.position);
}

// Both taps of a vector. A delay moves by at most 0.064 samples a frame at the controls' fastest
// and deepest sweep (4 ms * 4 Hz * 4 / 1000), so the frames of a vector nearly always read
// consecutive cells on both lines: one test for both, and both cubics side by side.
template <int W>
[[gnu::always_inline]] inline void readTaps(const CallLanes<W>& lanes, typename LaneOps<W>::Lanes leftDelay,
                                            typename LaneOps<W>::Lanes rightDelay,
                                            typename LaneOps<W>::UIntLanes base, typename LaneOps<W>::Lanes& left,
                                            typename LaneOps<W>::Lanes& right)
{
    using Ops = LaneOps<W>;
    const TapCells<W> leftCells = tapCells<W>(lanes, leftDelay, base);
    const TapCells<W> rightCells = tapCells<W>(lanes, rightDelay, base);
    if (__builtin_expect(Ops::allLanes(leftCells.consecutive & rightCells.consecutive), 1)) {
        left = consecutiveTap<W>(lanes.lines[0], leftCells);
        right = consecutiveTap<W>(lanes.lines[1], rightCells);
        return;
    }
    left = Ops::allLanes(leftCells.consecutive) ? consecutiveTap<W>(lanes.lines[0], leftCells)
                                                : gatheredTap<W>(lanes, lanes.lines[0], leftCells);
    right = Ops::allLanes(rightCells.consecutive) ? consecutiveTap<W>(lanes.lines[1], rightCells)
                                                  : gatheredTap<W>(lanes, lanes.lines[1], rightCells);
}

// ---- The stages ---------------------------------------------------------------------------------

// One vector on its way from the front to the back.
template <int W, class Controls>
struct Fronted {
    using Lanes = typename LaneOps<W>::Lanes;
    typename Controls::Back controls;
    Lanes leftTap, rightTap; // the feeds wait in the scratch
    std::uint32_t first, frames;
    bool bounded;
};

// The frames [first, first + frames) of the call: the feeds and their record, the delays and both
// taps.
template <int W, class Controls>
[[gnu::always_inline]] inline Fronted<W, Controls> frontStage(const CallLanes<W>& lanes, const Controls& controls,
                                                              const typename Controls::Vector& vector,
                                                              std::uint32_t first, std::uint32_t frames, bool bounded)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    const FrameArithmetic<Ops>& step = kLaneArithmetic<W>;
    StageScratch& scratch = lanes.engine.scratch;
    Fronted<W, Controls> out{Controls::backOf(vector), {}, {}, first, frames, bounded};
    const Lanes left = loadFrames<W>(lanes.inLeft + first, frames, bounded, scratch.inputs[0]);
    const Lanes right = loadFrames<W>(lanes.inRight + first, frames, bounded, scratch.inputs[1]);
    const Lanes feed = step.rightFeed(left, right, controls.blendOf(vector));
    Ops::store(scratch.left, left);
    Ops::store(scratch.feed, feed);
    const std::uint64_t written = (lanes.written + first) & (lanes.bufferLength - 1);
    recordFrames<W>(lanes.lines[0], lanes.bufferLength, written, step.recorded(left), frames, bounded);
    recordFrames<W>(lanes.lines[1], lanes.bufferLength, written, step.recorded(feed), frames, bounded);

    const Lanes depth = controls.depthOf(vector);
    // Where each lane's taps count back from: 2N - 2 plus its write position. Only its value
    // modulo N counts, and 2^32 is a multiple of N, so 32-bit lanes may wrap.
    const typename Ops::UIntLanes base =
        Ops::laneOffsets() + static_cast<std::uint32_t>(2 * lanes.bufferLength - 2 + written);
    const Lanes triangle = step.triangle(Controls::phasesOf(vector));
    const Lanes leftDelay = step.samples(step.delayMs(depth, triangle, step.leftCentreMs), lanes.samplesPerMs);
    const Lanes rightDelay = step.samples(step.delayMs(-depth, triangle, step.rightCentreMs), lanes.samplesPerMs);
    readTaps<W>(lanes, leftDelay, rightDelay, base, out.leftTap, out.rightTap);
    return out;
}

// Two frames' pairs as one vector, {l0, r0, l1, r1}, from the first two lanes of each.
template <int N>
[[gnu::always_inline]] inline FloatVector<N> joinedPairs(const PairLanes* frames)
{
    static_assert(N == 4, "two pairs in one 128-bit register");
    return __builtin_shufflevector(frames[0], frames[1], 0, 1, 4, 5);
}

// A vector after its front: both filters frame by frame, then the mix into the host's outputs.
template <int W, class Controls>
[[gnu::always_inline]] inline void backStage(const CallLanes<W>& lanes, const Controls& controls,
                                             HighPassPair& filters, const Fronted<W, Controls>& vector)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    StageScratch& scratch = lanes.engine.scratch;
    // Each frame's taps as a pair, {left, right, left, right}.
    const Lanes taps0 = blockShuffle<FirstPairs, W>(vector.leftTap, vector.rightTap);
    const Lanes taps1 = blockShuffle<LastPairs, W>(vector.leftTap, vector.rightTap);
    // Each frame's high-passed pair on its way to the mix: four of them (NEON's four lanes) stay in
    // registers and are joined there; wider vectors' pairs go through the scratch.
    PairLanes joined[W == 4 ? 4 : 1];
    const auto keep = [&](auto lane, PairLanes pair) __attribute__((always_inline)) {
        if constexpr (W == 4) {
            joined[decltype(lane)::value] = pair;
        } else {
            storePair(scratch.highPassed + 2 * decltype(lane)::value, pair);
        }
    };
    const std::uint8_t kind = Controls::kindOf(vector.controls);
    const auto pairOf = [&](auto lane) __attribute__((always_inline)) {
        constexpr int k = decltype(lane)::value;
        constexpr int j = 2 * (k % (W / 2));
        const Lanes& taps = k < W / 2 ? taps0 : taps1;
        return PairLanes(__builtin_shufflevector(taps, taps, j, j + 1, j, j + 1));
    };
    if (kind == kWetFrames && !vector.bounded) {
        // The usual vector: every frame wet, all lanes frames.
        forLanes<W>([&](auto lane) __attribute__((always_inline)) { keep(lane, filters.step(pairOf(lane))); });
    } else {
        forLanes<W>([&](auto lane) __attribute__((always_inline)) {
            constexpr std::uint32_t k = decltype(lane)::value;
            // A dry frame, or a lane past the last frame, holds both filters; what it leaves here
            // is never output, but the mix computes with it, so it is a plain zero.
            const bool wet = k < vector.frames && (kind == kWetFrames ||
                                                   (kind == kMixedFrames && Controls::isWet(vector.controls, k)));
            keep(lane, wet ? filters.step(pairOf(lane)) : PairLanes{});
        });
    }
    Lanes passed0, passed1;
    if constexpr (W == 4) {
        passed0 = joinedPairs<4>(joined);
        passed1 = joinedPairs<4>(joined + 2);
    } else {
        passed0 = Ops::load(scratch.highPassed);
        passed1 = Ops::load(scratch.highPassed + W);
    }
    const Lanes left = Ops::load(scratch.left);
    const Lanes feed = Ops::load(scratch.feed);
    const auto out = FrameArithmetic<Ops>::mix(left, feed, controls.gainOf(vector.controls),
                                               vector.leftTap, vector.rightTap,
                                               blockShuffle<EvenLanes, W>(passed0, passed1),
                                               blockShuffle<OddLanes, W>(passed0, passed1));
    storeFrames<W>(lanes.outLeft + vector.first, Controls::output(vector.controls, out.left, left),
                   vector.frames, vector.bounded, scratch.outputs[0]);
    storeFrames<W>(lanes.outRight + vector.first, Controls::output(vector.controls, out.right, feed),
                   vector.frames, vector.bounded, scratch.outputs[1]);
}

// ---- A call -------------------------------------------------------------------------------------

template <int W, class Controls>
[[gnu::noinline]] void runVectors(ChorusEngine& engine, const ChorusCall& call, const Controls& controls)
{
    const CallLanes<W> lanes(engine, call);
    float phase = engine.lfoPhase;
    // Settled smoothers are not stepped, nor held in registers.
    std::conditional_t<std::is_same_v<Controls, GlidingControls<W>>, SmootherPair, NoSmoothers> smoothers(
        engine.inputModeSmoother, engine.depthSmoother);
    HighPassPair filters(engine.highPass);
    const std::uint32_t frames = call.frames;
    const auto framesAt = [frames](std::uint32_t first) {
        const std::uint32_t rest = frames - first;
        return rest < W ? rest : W;
    };

    // Vector 0 through the front; then each iteration takes the previous vector through the back,
    // steps the next one ahead and takes the current one through the front.
    typename Controls::Vector ahead =
        controls.stepAhead(engine, smoothers, phase, lanes.lfoIncrement, framesAt(0), frames <= W, 0);
    Fronted<W, Controls> previous = frontStage<W>(lanes, controls, ahead, 0, framesAt(0), frames <= W);
    if (W < frames) {
        ahead = controls.stepAhead(engine, smoothers, phase, lanes.lfoIncrement, framesAt(W), frames <= 2 * W, 1);
    }
    for (std::uint32_t first = W; first < frames; first += W) {
        backStage<W>(lanes, controls, filters, previous);
        const typename Controls::Vector current = ahead;
        if (first + W < frames) {
            ahead = controls.stepAhead(engine, smoothers, phase, lanes.lfoIncrement, framesAt(first + W),
                                       frames - first <= 2 * W, first / W + 1);
        }
        previous = frontStage<W>(lanes, controls, current, first, framesAt(first), frames - first <= W);
    }
    backStage<W>(lanes, controls, filters, previous);
    engine.lfoPhase = phase;
    engine.writeIndex = (lanes.written + frames) & (engine.bufferLength - 1);
}

// A call at a depth that bypasses, with the smoothers settled: every frame dry, only the record.
template <int W>
inline void runDry(ChorusEngine& engine, const ChorusCall& call)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    const FrameArithmetic<Ops>& step = kLaneArithmetic<W>;
    const Lanes blend = Ops::broadcast(engine.inputModeSmoother.target);
    StageScratch& scratch = engine.scratch;
    const std::uint64_t n = engine.bufferLength;
    for (std::uint32_t first = 0; first < call.frames; first += W) {
        const std::uint32_t rest = call.frames - first;
        const std::uint32_t frames = rest < W ? rest : W;
        const bool bounded = rest <= W;
        const Lanes left = loadFrames<W>(call.inLeft + first, frames, bounded, scratch.inputs[0]);
        const Lanes right = loadFrames<W>(call.inRight + first, frames, bounded, scratch.inputs[1]);
        const Lanes feed = step.rightFeed(left, right, blend);
        recordFrames<W>(call.lineLeft, n, engine.writeIndex, step.recorded(left), frames, bounded);
        recordFrames<W>(call.lineRight, n, engine.writeIndex, step.recorded(feed), frames, bounded);
        engine.writeIndex = (engine.writeIndex + frames) & (n - 1);
        storeFrames<W>(call.outLeft + first, left, frames, bounded, scratch.outputs[0]);
        storeFrames<W>(call.outRight + first, feed, frames, bounded, scratch.outputs[1]);
    }
    engine.effectiveDepth = 0.0f;
}

// Whether the call ran staged: a ring that leaves fewer frames clear than a vector holds takes the
// per-sample loop.
template <int W>
inline bool runStages(const ChorusCall& call)
{
    ChorusEngine& engine = call.engine;
    if (ringClearance(engine) < W) {
        runPerSample(call);
        return false;
    }
    const bool settled = __builtin_memcmp(&engine.inputModeSmoother.current, &engine.inputModeSmoother.target,
                                          sizeof(float)) == 0 &&
                         __builtin_memcmp(&engine.depthSmoother.current, &engine.depthSmoother.target,
                                          sizeof(float)) == 0;
    if (!settled) {
        runVectors<W>(engine, call, GlidingControls<W>(engine));
    } else if (kFrameArithmetic.bypasses(engine.depthSmoother.target)) {
        runDry<W>(engine, call);
    } else {
        engine.effectiveDepth = kFrameArithmetic.effectiveDepth(engine.depthSmoother.target);
        runVectors<W>(engine, call, SettledControls<W>(engine));
    }
    return true;
}

} // namespace
} // namespace tamberly
