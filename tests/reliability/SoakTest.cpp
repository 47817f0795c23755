// A long session at 48 kHz, processed as fast as it runs: music-like segments (noise, tones,
// bursts, hot passages), silences long enough for the gate to close and re-open, near-silent
// hiss, random block sizes from 0 to 8192 frames, automation of every control (out-of-range and
// NaN values included) and now and then a switch between separate and in-place buffers.
//
// Every output sample must be finite and within kGainBound of the loudest input since the last
// activation (the host restarts its transport every few minutes), and the engine's invariants
// must hold at every minute mark and at the end.
//
// TAMBERLY_SOAK_SECONDS sets the length of the session in seconds of audio (default 300); the
// "soak" test preset runs an hour.
#include "Bits.h"
#include "PluginHost.h"
#include "PluginInstance.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tamberly::test {
namespace {

constexpr double kRate = 48000.0;
constexpr std::uint32_t kMaxBlock = 8192;

// Each output is its dry feed (at most the loudest input M, the input blend being a convex mix)
// plus, at a gain of at most -1 dB (0.8913), its own tap minus the other side's tap through the
// high-pass. A Catmull-Rom tap weighs four recorded samples with absolute weights that add up to
// 1 + t - t^2 <= 1.25; the one-pole high-pass has an impulse response whose absolute values add
// up to 2b < 2. So |output| <= M (1 + 0.8913 * (1.25 + 2 * 1.25)) = 4.342 M; the rest is margin
// for rounding.
constexpr float kGainBound = 4.4f;

double soakSeconds()
{
    const char* text = std::getenv("TAMBERLY_SOAK_SECONDS");
    if (text == nullptr || *text == '\0') {
        return 300.0;
    }
    return std::strtod(text, nullptr);
}

// Empty when the engine and the gate are consistent, otherwise what is wrong.
std::string brokenInvariant(const PluginInstance& instance)
{
    std::ostringstream problem;
    const ChorusEngine& engine = instance.engine;
    const std::uint64_t n = engine.bufferLength;
    if (!(engine.writeIndex < n)) {
        problem << "writeIndex " << engine.writeIndex << " not below bufferLength " << n << "; ";
    }
    if (!(engine.lfoPhase >= 0.0f && engine.lfoPhase < 1.0f)) {
        problem << "lfoPhase " << engine.lfoPhase << " outside [0, 1); ";
    }
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& line = engine.delayBuffers[c];
        if (line.size() != 2 * n) {
            problem << "line " << c << " holds " << line.size() << " cells, not " << 2 * n << "; ";
            continue;
        }
        for (std::uint64_t p = 0; p < n; ++p) {
            if (bitsOf(line[p]) != bitsOf(line[p + n])) {
                problem << "line " << c << " cell " << p << " differs from its mirror; ";
                break;
            }
        }
        const OnePoleHighPass& filter = engine.highPass[c];
        if (!std::isfinite(filter.lastInput) || !std::isfinite(filter.lastOutput)) {
            problem << "high-pass " << c << " state not finite; ";
        }
    }
    if (!(engine.depthSmoother.current >= 0.0f && engine.depthSmoother.current <= 3.0f)) {
        problem << "depth " << engine.depthSmoother.current << " outside [0, 3] ms; ";
    }
    if (!(engine.inputModeSmoother.current >= 0.0f && engine.inputModeSmoother.current <= 1.0f)) {
        problem << "input blend " << engine.inputModeSmoother.current << " outside [0, 1]; ";
    }
    const SilenceGate& gate = instance.gate;
    if (gate.thresholdSamples != 4800) {
        problem << "gate threshold " << gate.thresholdSamples << "; ";
    }
    if (gate.isSilent && gate.silentSamples < gate.thresholdSamples) {
        problem << "gate closed with only " << gate.silentSamples << " silent frames; ";
    }
    return problem.str();
}

enum class Kind { Noise, Tone, Bursts, Hot, Hiss, Silence };

struct Segment {
    Kind kind = Kind::Silence;
    std::uint64_t framesLeft = 0;
    float amplitude = 0.0f;
    float phase = 0.0f, increment = 0.0f;
};

Segment nextSegment(XorShift32& random)
{
    Segment s;
    const std::uint32_t pick = random.below(100);
    s.kind = pick < 35 ? Kind::Noise
             : pick < 55 ? Kind::Tone
             : pick < 65 ? Kind::Bursts
             : pick < 70 ? Kind::Hot
             : pick < 80 ? Kind::Hiss
                         : Kind::Silence;
    const float seconds = s.kind == Kind::Silence ? random.between(0.02f, 0.6f) : random.between(0.05f, 3.0f);
    s.framesLeft = static_cast<std::uint64_t>(seconds * kRate);
    s.amplitude = s.kind == Kind::Hot ? random.between(1.0f, 4.0f) : std::exp(random.between(-7.0f, 0.0f));
    s.increment = random.between(20.0f, 12000.0f) / static_cast<float>(kRate);
    return s;
}

float sampleOf(Segment& s, XorShift32& random)
{
    switch (s.kind) {
    case Kind::Noise:
    case Kind::Hot: return s.amplitude * random.bipolar();
    case Kind::Tone: {
        s.phase += s.increment;
        s.phase -= std::floor(s.phase);
        return s.amplitude * std::sin(6.2831855f * s.phase);
    }
    case Kind::Bursts: return random.chance(0.001f) ? s.amplitude * random.bipolar() : 0.0f;
    case Kind::Hiss: return 9e-5f * random.bipolar(); // at or below the silence level
    case Kind::Silence: return 0.0f;
    }
    return 0.0f;
}

std::uint32_t nextBlockSize(XorShift32& random)
{
    const std::uint32_t pick = random.below(100);
    if (pick < 3) {
        return 0;
    }
    if (pick < 8) {
        return 1 + random.below(16);
    }
    if (pick < 40) {
        return 64u << random.below(8); // 64 ... 8192
    }
    return 1 + random.below(kMaxBlock);
}

float nextControl(XorShift32& random)
{
    if (random.chance(0.02f)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return random.between(-1.0f, 11.0f);
}

TEST(Soak, LongSessionStaysFiniteBoundedAndConsistent)
{
    const double seconds = soakSeconds();
    const std::uint64_t totalFrames = static_cast<std::uint64_t>(seconds * kRate);
    const std::uint64_t minute = static_cast<std::uint64_t>(60.0 * kRate);
    std::cout << "soak: " << seconds << " s of audio at 48 kHz\n";

    PluginHost host(kRate);
    ASSERT_NE(host.handle, nullptr);
    const auto& instance = *static_cast<const PluginInstance*>(host.handle);
    std::vector<float> a(kMaxBlock), b(kMaxBlock), c(kMaxBlock), d(kMaxBlock);
    bool inPlace = false;
    host.connectControls();
    host.connectAudio(a.data(), b.data(), c.data(), d.data());
    host.activate();

    XorShift32 random = XorShift32::seeded(20240611);
    Segment left, right;
    float loudest = 0.0f;
    std::uint64_t frame = 0, nextCheck = minute, closings = 0, openings = 0, blocks = 0, activations = 1;
    bool closed = false;
    while (frame < totalFrames) {
        std::uint32_t frames = nextBlockSize(random);
        if (frames > totalFrames - frame) {
            frames = static_cast<std::uint32_t>(totalFrames - frame);
        }
        if (random.chance(0.1f)) {
            host.speed = nextControl(random);
            host.depth = nextControl(random);
        }
        if (random.chance(0.02f)) {
            host.input = random.chance(0.5f) ? 1.0f : (random.chance(0.1f) ? nextControl(random) : 0.0f);
        }
        // The host restarts its transport now and then (about every five minutes).
        if (random.chance(0.0002f)) {
            host.deactivate();
            host.activate();
            loudest = 0.0f;
            ++activations;
        }
        if (random.chance(0.002f)) {
            inPlace = !inPlace;
            host.connectAudio(a.data(), b.data(), inPlace ? a.data() : c.data(), inPlace ? b.data() : d.data());
        }
        // The two channels mostly play the same segment kind, but not always.
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (left.framesLeft == 0) {
                left = nextSegment(random);
                right = random.chance(0.7f) ? left : nextSegment(random);
                right.framesLeft = left.framesLeft;
            }
            --left.framesLeft;
            --right.framesLeft;
            a[i] = sampleOf(left, random);
            b[i] = sampleOf(right, random);
            loudest = std::fmax(loudest, std::fmax(std::fabs(a[i]), std::fabs(b[i])));
        }

        host.run(frames);
        ++blocks;

        const float* outL = inPlace ? a.data() : c.data();
        const float* outR = inPlace ? b.data() : d.data();
        const float bound = kGainBound * loudest;
        for (std::uint32_t i = 0; i < frames; ++i) {
            for (float y : {outL[i], outR[i]}) {
                if (!std::isfinite(y) || std::fabs(y) > bound) {
                    FAIL() << "frame " << frame + i << " (" << (frame + i) / kRate << " s): output " << y
                           << " with loudest input " << loudest;
                }
            }
        }
        frame += frames;
        if (instance.gate.isSilent != closed) {
            closed = instance.gate.isSilent;
            (closed ? closings : openings) += 1;
        }
        if (frame >= nextCheck || frame == totalFrames) {
            nextCheck += minute;
            const std::string problem = brokenInvariant(instance);
            ASSERT_TRUE(problem.empty()) << "after " << frame / kRate << " s: " << problem;
        }
    }

    std::cout << "soak: " << blocks << " blocks, " << activations << " activations, gate closed " << closings
              << " times and opened " << openings << " times\n";
    // The session must really have exercised the gate in both directions (it closes about six
    // times a minute).
    EXPECT_GE(closings, static_cast<std::uint64_t>(seconds / 20.0));
    EXPECT_GE(openings + 1, closings);
}

} // namespace
} // namespace tamberly::test
