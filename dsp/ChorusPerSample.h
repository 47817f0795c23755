#pragma once

// The per-sample signal path: one frame after the other, on single floats, in the order the
// behaviour is defined. It is the readable statement of what the engine does, what processors
// without vector fused multiply-add run, and the reference that every staged schedule is tested
// against, bit for bit. Included by the compiled units (ChorusUnit.cpp), and by ChorusProcess.cpp
// for the engine's readTap.
#include "ChorusEngine.h"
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

// Frame `frame` of a call.
[[gnu::always_inline]] inline void stepFrame(const ChorusCall& call, std::uint32_t frame)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    ChorusEngine& engine = call.engine;
    const float blend = engine.inputModeSmoother.step();
    const float left = call.inLeft[frame];
    const float feed = step.rightFeed(left, call.inRight[frame], blend);
    const float depth = step.effectiveDepth(engine.depthSmoother.step());
    engine.effectiveDepth = depth;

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

    const float leftHighPassed = engine.highPass[0].step(leftTap);
    const float rightHighPassed = engine.highPass[1].step(rightTap);
    const auto out = step.mix(left, feed, gain, leftTap, rightTap, leftHighPassed, rightHighPassed);
    call.outLeft[frame] = out.left;
    call.outRight[frame] = out.right;
}

inline void runPerSample(const ChorusCall& call)
{
    for (std::uint32_t frame = 0; frame < call.frames; ++frame) {
        stepFrame(call, frame);
    }
}

} // namespace
} // namespace tamberly
