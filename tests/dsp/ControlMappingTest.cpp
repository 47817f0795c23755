// The speed, depth and input setters: their scales and guards, what they leave alone, and how
// their changes unfold in time.
#include "Bits.h"
#include "ChorusEngine.h"
#include "StateComparison.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamberly::test {
namespace {

const float kInf = std::numeric_limits<float>::infinity();

// An engine in the middle of things: LFO and filters moved, lines full, both glides under way,
// so that a setter touching anything beyond its own fields shows up.
const ChorusEngine& busyEngine()
{
    static const ChorusEngine engine = [] {
        ChorusEngine e;
        e.setDepth(2);
        e.setInputMode(1);
        const std::vector<float> left = noise(1500, 5), right = noise(1500, 6);
        std::vector<float> outLeft(1500), outRight(1500);
        e.process(left.data(), right.data(), outLeft.data(), outRight.data(), 1500);
        return e;
    }();
    return engine;
}

// Calls the setter on a busy engine; `change` applies to a copy what the setter may change.
template <typename Change>
void expectSetterChangesOnly(void (ChorusEngine::*setter)(float), float value, Change change)
{
    ChorusEngine engine = busyEngine();
    ChorusEngine expected = engine;
    change(expected);
    (engine.*setter)(value);
    EXPECT_TRUE(sameState(engine, expected));
}

TEST(ControlMapping, SpeedIsExponentialFromTenthOfAHertzToFourHertz)
{
    const struct {
        float value, frequency, incrementAt48k;
    } cases[] = {
        {0, 0.1f, 2.0833334e-6f},          {2.5f, 0.2514867f, 5.2393061e-6f}, {5, 0.6324555f, 1.3176157e-5f},
        {7.5f, 1.5905417f, 3.3136286e-5f}, {10, 4.0f, 8.3333332e-5f},         {-3, 0.1f, 2.0833334e-6f},
        {25, 4.0f, 8.3333332e-5f},         {-kInf, 0.1f, 2.0833334e-6f},      {kInf, 4.0f, 8.3333332e-5f},
        // Above 10 the engine clamps on its own, not only behind the control pass's clamp: the
        // exponential would give more than 4 Hz from the next float above 10 on.
        {std::nextafter(10.0f, 11.0f), 4.0f, 8.3333332e-5f}, {10.05f, 4.0f, 8.3333332e-5f},
        {1e30f, 4.0f, 8.3333332e-5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        expectSetterChangesOnly(&ChorusEngine::setSpeed, c.value, [&](ChorusEngine& e) {
            e.lfoFrequency = c.frequency;
            e.lfoIncrement = c.incrementAt48k;
        });
    }
}

TEST(ControlMapping, DepthIsLinearUpToThreeMilliseconds)
{
    const struct {
        float value, targetMs;
    } cases[] = {{0, 0}, {2.5f, 0.75f}, {5, 1.5f}, {7.5f, 2.25f}, {10, 3.0f},
                 {-1, 0}, {12, 3.0f},   {-kInf, 0}, {kInf, 3.0f},
                 // A depth of -0.0 is a depth of zero as it is, sign and all (the whole-state
                 // comparison is bit for bit).
                 {-0.0f, -0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        expectSetterChangesOnly(&ChorusEngine::setDepth, c.value,
                                [&](ChorusEngine& e) { e.depthSmoother.target = c.targetMs; });
    }
}

TEST(ControlMapping, InputSwitchesAboveOneHalf)
{
    const struct {
        float value, target;
    } cases[] = {{0, 0}, {0.5f, 0}, {std::nextafter(0.5f, 1.0f), 1}, {0.7f, 1}, {1, 1}, {-1, 0}, {2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        expectSetterChangesOnly(&ChorusEngine::setInputMode, c.value,
                                [&](ChorusEngine& e) { e.inputModeSmoother.target = c.target; });
    }
}

// The setters only move targets; reset is what makes the smoothed values jump to them.
TEST(ControlMapping, ResetLandsTheGlidesOnTheNewTargets)
{
    ChorusEngine engine = busyEngine();
    engine.setDepth(7.5f);
    engine.setInputMode(0);
    engine.reset();
    EXPECT_EQ(bitsOf(engine.depthSmoother.current), bitsOf(2.25f));
    EXPECT_EQ(bitsOf(engine.inputModeSmoother.current), 0u);
}

// At 48 kHz the 20 ms glide from 1.5 ms to 0 crosses the 0.25 ms knee of the wet gain after
// about 36 ms and reaches the dry bypass after about 146 ms; from then on the outputs are dry
// and the LFO stands still.
TEST(ControlMapping, DepthGlideReachesTheBypass)
{
    ChorusEngine engine;
    engine.setDepth(0);
    const std::vector<float> left = noise(8000, 1), right = noise(8000, 2);
    std::size_t kneeAt = 0, bypassAt = 0;
    float previous = engine.depthSmoother.current;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const float phase = engine.lfoPhase;
        float outLeft, outRight;
        engine.process(&left[i], &right[i], &outLeft, &outRight, 1);
        const float depth = engine.depthSmoother.current;
        ASSERT_LE(depth, previous) << i;
        previous = depth;
        if (kneeAt == 0 && depth < 0.25f) {
            kneeAt = i + 1;
        }
        if (bypassAt == 0 && engine.effectiveDepth == 0.0f) {
            bypassAt = i + 1;
        }
        if (bypassAt != 0) {
            ASSERT_EQ(bitsOf(engine.effectiveDepth), 0u) << i;
            ASSERT_EQ(bitsOf(outLeft), bitsOf(left[i])) << i;
            ASSERT_EQ(bitsOf(outRight), bitsOf(right[i])) << i;
            ASSERT_EQ(bitsOf(engine.lfoPhase), bitsOf(phase)) << i;
        }
    }
    const double msPerSample = 1000.0 / 48000.0;
    EXPECT_NEAR(static_cast<double>(kneeAt) * msPerSample, 36.0, 0.5);
    EXPECT_NEAR(static_cast<double>(bypassAt) * msPerSample, 146.0, 0.5);
}

// A glide lands on its target once the distance before a step is below 1e-7: exactly 1e-7 away
// it still takes a step (at 48 kHz from 1e-7 towards 0 to 9.98958924e-08) and lands on the next,
// now closer; a hair closer than 1e-7 it lands at once. A smoother already on its target takes
// the target's bits: from +0.0 onto -0.0 and back (a current of the wrong sign would never again
// equal its target bit for bit, so it would never count as settled). Both smoothers, in calls of
// one frame and of several (where the grouped schedules step gliding smoothers in lanes). The
// blend's value at each frame shows in what the right line records, the crossfade
// fma(blend, left - right, right).
TEST(ControlMapping, GlideLandsOnlyOnceCloserThanTheLandingDistance)
{
    const struct {
        const char* name;
        float start, target, firstStep; // a target of zero, of either sign
    } cases[] = {
        {"1e-7 above", 1e-7f, 0.0f, 9.98958924e-08f},
        {"1e-7 below", -1e-7f, 0.0f, -9.98958924e-08f},
        {"just closer than 1e-7", std::nextafter(1e-7f, 0.0f), 0.0f, 0.0f},
        {"+0.0 onto -0.0", 0.0f, -0.0f, -0.0f},
        {"-0.0 onto +0.0", -0.0f, 0.0f, 0.0f},
    };
    const std::vector<float> left = noise(64, 1), right = noise(64, 2);
    for (const auto& c : cases) {
        for (const bool blend : {true, false}) {
            for (const std::uint32_t frames : {1u, 2u, 3u, 4u, 5u, 8u, 64u}) {
                SCOPED_TRACE(testing::Message() << c.name << (blend ? ", input blend, " : ", depth, ") << frames
                                                << " frames");
                ChorusEngine engine;
                engine.setDepth(0);
                engine.setInputMode(0);
                engine.reset();
                (blend ? engine.inputModeSmoother : engine.depthSmoother).current = c.start;
                if (blend) {
                    engine.inputModeSmoother.target = c.target;
                } else {
                    engine.setDepth(c.target); // a zero of either sign maps to itself
                }
                std::vector<float> outLeft(frames), outRight(frames);
                engine.process(left.data(), right.data(), outLeft.data(), outRight.data(), frames);

                const SmoothedValue& glided = blend ? engine.inputModeSmoother : engine.depthSmoother;
                EXPECT_EQ(bitsOf(glided.current), bitsOf(frames == 1 ? c.firstStep : c.target));
                const SmoothedValue& settled = blend ? engine.depthSmoother : engine.inputModeSmoother;
                EXPECT_EQ(bitsOf(settled.current), 0u);
                for (std::uint32_t i = 0; i < frames; ++i) {
                    const float used = blend && i == 0 ? c.firstStep : 0.0f;
                    ASSERT_EQ(bitsOf(engine.delayBuffers[1][i]), bitsOf(std::fma(used, left[i] - right[i], right[i])))
                        << "frame " << i;
                }
            }
        }
    }
}

// A new speed takes effect on the next phase step, from the phase the LFO had reached: the
// sample right after the change still reads the same delays as without the change.
TEST(ControlMapping, SpeedChangeContinuesFromThePhase)
{
    ChorusEngine engine;
    const std::vector<float> left = noise(3000, 1), right = noise(3000, 2);
    std::vector<float> outLeft(3000), outRight(3000);
    engine.process(left.data(), right.data(), outLeft.data(), outRight.data(), 2999);
    ChorusEngine unchanged = engine;
    const float phase = engine.lfoPhase;
    ASSERT_NE(phase, 0.0f);

    engine.setSpeed(10);
    EXPECT_EQ(bitsOf(engine.lfoPhase), bitsOf(phase));
    float changedLeft, changedRight, keptLeft, keptRight;
    engine.process(&left[2999], &right[2999], &changedLeft, &changedRight, 1);
    unchanged.process(&left[2999], &right[2999], &keptLeft, &keptRight, 1);
    EXPECT_EQ(bitsOf(changedLeft), bitsOf(keptLeft));
    EXPECT_EQ(bitsOf(changedRight), bitsOf(keptRight));
    EXPECT_EQ(bitsOf(engine.lfoPhase), bitsOf(phase + 8.3333332e-5f));
    EXPECT_EQ(bitsOf(unchanged.lfoPhase), bitsOf(phase + 1.3176157e-5f));
}

} // namespace
} // namespace tamberly::test
