#pragma once

// The per-sample signal path: one frame after the other, on single floats, in the order the
// behaviour is defined. It is the readable statement of what the engine does, what processors
// without vector fused multiply-add run, and the reference that every staged schedule is tested
// against, bit for bit. Included by the compiled units (ChorusUnit.cpp), and by ChorusProcess.cpp
// for the engine's readTap.
#include "ChorusEngine.h"
#include "ChorusLanes.h"
#include "ChorusStep.h"
#include "ChorusUnits.h"

namespace tamberly {
namespace {

// Four consecutive cells from one start index: y3 is whole - 1 samples behind the sample just
// written, y0 whole + 2; the mirror keeps start + 3 inside the 2N cells.
[[gnu::always_inline]] inline float readTapAt(const float* line, std::uint64_t bufferLength, std::uint64_t written,
                                              float delay)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    const std::uint64_t whole = ScalarOps::wholeSamples(delay);
    const float position = step.cubicPosition(delay, whole);
    const float* cells = line + ((2 * bufferLength - 2 + written - whole) & (bufferLength - 1));
    return step.catmullRom(cells[0], cells[1], cells[2], cells[3], position);
}

// A frame's first steps, before its record: both smoothers stepped, the two feeds, and the depth
// the frame uses (left in effectiveDepth).
struct FrameFront {
    float left, feed, depth;
};

[[gnu::always_inline]] inline FrameFront frameFront(const ChorusCall& call, std::uint32_t frame)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    ChorusEngine& engine = call.engine;
    const float blend = engine.inputModeSmoother.step();
    const float left = call.inLeft[frame];
    const float feed = step.rightFeed(left, call.inRight[frame], blend);
    const float depth = step.effectiveDepth(engine.depthSmoother.step());
    engine.effectiveDepth = depth;
    return {left, feed, depth};
}

// A wet frame's last steps, from its two taps: both filters and the mix into the outputs.
[[gnu::always_inline]] inline void frameBack(const ChorusCall& call, std::uint32_t frame, const FrameFront& front,
                                             float gain, float leftTap, float rightTap)
{
    ChorusEngine& engine = call.engine;
    const float leftHighPassed = engine.highPass[0].step(leftTap);
    const float rightHighPassed = engine.highPass[1].step(rightTap);
    const auto out =
        kFrameArithmetic.mix(front.left, front.feed, gain, leftTap, rightTap, leftHighPassed, rightHighPassed);
    call.outLeft[frame] = out.left;
    call.outRight[frame] = out.right;
}

// Frame `frame` of a call.
[[gnu::always_inline]] inline void stepFrame(const ChorusCall& call, std::uint32_t frame)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    ChorusEngine& engine = call.engine;
    const FrameFront front = frameFront(call, frame);
    const auto [left, feed, depth] = front;

    const std::uint64_t written = engine.writeIndex;
    const std::uint64_t n = engine.bufferLength;
    const float recordedLeft = step.recorded(left);
    const float recordedFeed = step.recorded(feed);
    call.lineLeft[written] = recordedLeft;
    call.lineLeft[written + n] = recordedLeft;
    call.lineRight[written] = recordedFeed;
    call.lineRight[written + n] = recordedFeed;
    // The ring's length is a power of two: the wrap is the mask the taps use.
    engine.writeIndex = (written + 1) & (n - 1);

    if (step.isDry(depth)) {
        call.outLeft[frame] = left;
        call.outRight[frame] = feed;
        return;
    }

    const float gain = step.wetGain(depth, engine.wetLevel);
    const float phase = engine.lfoPhase;
    const float triangle = step.triangle(phase);
    const float samplesPerMs = FrameArithmetic<ScalarOps>::samplesPerMs(engine.sampleRate);
    const float leftDelay = step.samples(step.delayMs(depth, triangle, step.leftCentreMs), samplesPerMs);
    const float rightDelay = step.samples(step.delayMs(-depth, triangle, step.rightCentreMs), samplesPerMs);
    const float leftTap = readTapAt(call.lineLeft, n, written, leftDelay);
    const float rightTap = readTapAt(call.lineRight, n, written, rightDelay);
    engine.lfoPhase = step.advancedPhase(phase, engine.lfoIncrement);
    frameBack(call, frame, front, gain, leftTap, rightTap);
}

inline void runPerSample(const ChorusCall& call)
{
    for (std::uint32_t frame = 0; frame < call.frames; ++frame) {
        stepFrame(call, frame);
    }
}

// The single-frame step's lane constants, laid out by the compiler.
constexpr FrameArithmetic<LaneOps<4>> kSingleFrameArithmetic{};

// Hosts that split blocks at every event call with a single frame: stepFrame's operations with its
// two records and two taps side by side in the first two lanes of a vector, {left, right}: the
// exponent tests, the conversions, the cubic's position and every Catmull-Rom operation are then
// shared between the two. The other two lanes repeat real samples, so they raise no exception the
// frame would not. One frame per call, instructions of the engine: x86-64 AVX2 (callgrind) 252 one
// after the other against 192, AArch64 (qemu) 247 against 206.
inline void runSingleFrame(const ChorusCall& call)
{
    using Ops = LaneOps<4>;
    using Lanes = Ops::Lanes;
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    ChorusEngine& engine = call.engine;
    const FrameFront front = frameFront(call, 0);
    const auto [left, feed, depth] = front;

    const std::uint64_t written = engine.writeIndex;
    const std::uint64_t n = engine.bufferLength;
    const Lanes records = FrameArithmetic<Ops>::recorded(Lanes{left, feed, left, feed});
    call.lineLeft[written] = records[0];
    call.lineLeft[written + n] = records[0];
    call.lineRight[written] = records[1];
    call.lineRight[written + n] = records[1];
    engine.writeIndex = (written + 1) & (n - 1);

    if (step.isDry(depth)) {
        call.outLeft[0] = left;
        call.outRight[0] = feed;
        return;
    }

    const float gain = step.wetGain(depth, engine.wetLevel);
    const float phase = engine.lfoPhase;
    const float triangle = step.triangle(phase);
    const FrameArithmetic<Ops>& lanes = kSingleFrameArithmetic;
    const Lanes sweepDepths = {depth, -depth, depth, -depth};
    const Lanes centresMs = {step.leftCentreMs, step.rightCentreMs, step.leftCentreMs, step.rightCentreMs};
    const Lanes delays = lanes.samples(lanes.delayMs(sweepDepths, Ops::broadcast(triangle), centresMs),
                                       Ops::broadcast(FrameArithmetic<ScalarOps>::samplesPerMs(engine.sampleRate)));
    Lanes taps;
    if (n <= kLongestLaneRing) {
        const Ops::IntLanes whole = Ops::wholeSamples(delays);
        const Lanes position = lanes.cubicPosition(delays, whole);
        const std::uint64_t start = 2 * n - 2 + written;
        const Lanes leftCells = Ops::load(call.lineLeft + ((start - static_cast<std::uint32_t>(whole[0])) & (n - 1)));
        const Lanes rightCells = Ops::load(call.lineRight + ((start - static_cast<std::uint32_t>(whole[1])) & (n - 1)));
        const Lanes low = blockShuffle<InterleaveLow, 4>(leftCells, rightCells);   // {y0, y0', y1, y1'}
        const Lanes high = blockShuffle<InterleaveHigh, 4>(leftCells, rightCells); // {y2, y2', y3, y3'}
        taps = lanes.catmullRom(low, blockShuffle<HighPairs, 4>(low, low), high, blockShuffle<HighPairs, 4>(high, high),
                                position);
    } else {
        taps = Lanes{readTapAt(call.lineLeft, n, written, delays[0]), readTapAt(call.lineRight, n, written, delays[1]),
                     0.0f, 0.0f};
    }
    engine.lfoPhase = step.advancedPhase(phase, engine.lfoIncrement);
    frameBack(call, 0, front, gain, taps[0], taps[1]);
}

} // namespace
} // namespace tamberly
