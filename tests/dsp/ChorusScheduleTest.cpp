// process schedules frames in vector groups; processPerSample is the plain loop. Both must give
// the same output and the same state, bit for bit, whatever the controls, the rate, the block
// lengths, the input and the wiring. Each case drives two engines through the same random
// session and compares after every block.
#include "Bits.h"
#include "ChorusEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tamberly::test {
namespace {

enum class Input { Noise, NoiseWithNonFinite, Subnormal, Silence };
enum class Controls { Glide, NearBypass, Settle, FastLfo };
enum class Wiring { Separate, InPlace, Crossed };

struct Session {
    const char* name;
    float rate;
    Controls controls;
    Input input;
    std::uint32_t longestBlock;
    std::uint32_t blocks;
};

const Session kSessions[] = {
    {"glide_48k", 48000.0f, Controls::Glide, Input::Noise, 700, 300},
    {"glide_44k1_odd_blocks", 44100.0f, Controls::Glide, Input::Noise, 37, 1500},
    {"near_bypass_48k", 48000.0f, Controls::NearBypass, Input::Noise, 300, 1600},
    {"settle_96k", 96000.0f, Controls::Settle, Input::Noise, 4096, 120},
    {"fast_lfo_200Hz", 200.0f, Controls::FastLfo, Input::Noise, 64, 400},
    {"fast_lfo_8k", 8000.0f, Controls::FastLfo, Input::Noise, 256, 300},
    {"tight_ring_56444Hz", 56444.0f, Controls::Glide, Input::Noise, 1000, 200},
    {"glide_384k", 384000.0f, Controls::Glide, Input::Noise, 2048, 100},
    {"non_finite_input_48k", 48000.0f, Controls::Glide, Input::NoiseWithNonFinite, 512, 200},
    {"subnormal_input_48k", 48000.0f, Controls::Glide, Input::Subnormal, 512, 150},
    {"silence_11025Hz", 11025.0f, Controls::NearBypass, Input::Silence, 256, 150},
};

// NaN payloads are not part of the result: any NaN matches any NaN.
std::uint32_t canonical(float x)
{
    return std::isnan(x) ? 0x7fc00000u : bitsOf(x);
}

void expectSameBits(float a, float b, const char* what)
{
    EXPECT_EQ(canonical(a), canonical(b)) << what;
}

void expectSameState(const ChorusEngine& a, const ChorusEngine& b)
{
    expectSameBits(a.lfoPhase, b.lfoPhase, "lfoPhase");
    expectSameBits(a.effectiveDepth, b.effectiveDepth, "effectiveDepth");
    expectSameBits(a.lfoIncrement, b.lfoIncrement, "lfoIncrement");
    EXPECT_EQ(a.writeIndex, b.writeIndex);
    expectSameBits(a.depthSmoother.current, b.depthSmoother.current, "depth current");
    expectSameBits(a.inputModeSmoother.current, b.inputModeSmoother.current, "blend current");
    for (int c = 0; c < 2; ++c) {
        expectSameBits(a.highPass[c].lastOutput, b.highPass[c].lastOutput, "filter output");
        expectSameBits(a.highPass[c].lastInput, b.highPass[c].lastInput, "filter input");
        ASSERT_EQ(a.delayBuffers[c].size(), b.delayBuffers[c].size());
        for (std::size_t p = 0; p < a.delayBuffers[c].size(); ++p) {
            if (canonical(a.delayBuffers[c][p]) != canonical(b.delayBuffers[c][p])) {
                ADD_FAILURE() << "line " << c << " cell " << p;
                return;
            }
        }
    }
}

class ChorusSchedule : public ::testing::TestWithParam<Session> {};

TEST_P(ChorusSchedule, GroupedEqualsPerSample)
{
    const Session& s = GetParam();
    std::mt19937 random(12345);
    ChorusEngine grouped, plain;
    ASSERT_TRUE(grouped.setSampleRate(s.rate));
    ASSERT_TRUE(plain.setSampleRate(s.rate));

    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    auto apply = [&](auto setter, float value) {
        (grouped.*setter)(value);
        (plain.*setter)(value);
    };

    std::vector<float> bufG[4], bufP[4];
    for (std::uint32_t block = 0; block < s.blocks; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        switch (s.controls) {
        case Controls::Glide:
            apply(&ChorusEngine::setDepth, 10.0f * unit(random));
            apply(&ChorusEngine::setInputMode, unit(random) < 0.5f ? 0.0f : 1.0f);
            if (block % 7 == 0) apply(&ChorusEngine::setSpeed, 10.0f * unit(random));
            break;
        case Controls::NearBypass: {
            // Depths around 0.001 ms, 0 and -0, held long enough for the glides to cross the
            // bypass threshold, so that dry and wet frames meet inside groups.
            const float values[] = {0.0f, -0.0f, 0.0033f, 0.00334f, 0.0034f, 0.5f, 0.84f, 1.0f};
            if (block % 40 == 0) apply(&ChorusEngine::setDepth, values[random() % 8]);
            if (block % 5 == 0) apply(&ChorusEngine::setInputMode, unit(random));
            break;
        }
        case Controls::Settle:
            // Rare changes and long blocks: every glide lands.
            if (block % 10 == 0) {
                apply(&ChorusEngine::setDepth, 10.0f * unit(random));
                apply(&ChorusEngine::setInputMode, unit(random) < 0.5f ? 0.0f : 1.0f);
            }
            break;
        case Controls::FastLfo:
            // The LFO phase wraps inside groups.
            apply(&ChorusEngine::setLfoFrequency, 10.0f * unit(random));
            if (block % 3 == 0) apply(&ChorusEngine::setDepth, 10.0f * unit(random));
            break;
        }

        const std::uint32_t n = 1 + random() % s.longestBlock;
        for (auto& b : bufG) b.assign(n, 0.0f);
        for (std::uint32_t i = 0; i < n; ++i) {
            float l = sample(random), r = sample(random);
            switch (s.input) {
            case Input::Noise: break;
            case Input::NoiseWithNonFinite:
                if (random() % 997 == 0) l = std::numeric_limits<float>::quiet_NaN();
                if (random() % 1999 == 0) r = -std::numeric_limits<float>::infinity();
                break;
            case Input::Subnormal: l *= 0x1p-127f; r *= 0x1p-127f; break;
            case Input::Silence: l = 0.0f; r = (i & 1) != 0 ? -0.0f : 0.0f; break;
            }
            bufG[0][i] = l;
            bufG[1][i] = r;
        }
        for (int c = 0; c < 4; ++c) bufP[c] = bufG[c];

        const Wiring wiring = static_cast<Wiring>(random() % 3);
        auto run = [&](ChorusEngine& e, std::vector<float>* b, bool vectorised) {
            float* inL = b[0].data();
            float* inR = b[1].data();
            float* outL = b[2].data();
            float* outR = b[3].data();
            if (wiring == Wiring::InPlace) {
                outL = inL;
                outR = inR;
            } else if (wiring == Wiring::Crossed) {
                outL = inR;
                outR = inL;
            }
            if (vectorised) {
                e.process(inL, inR, outL, outR, n);
            } else {
                e.processPerSample(inL, inR, outL, outR, n);
            }
        };
        run(grouped, bufG, true);
        run(plain, bufP, false);

        for (int c = 0; c < 4; ++c) {
            for (std::uint32_t i = 0; i < n; ++i) {
                if (canonical(bufG[c][i]) != canonical(bufP[c][i])) {
                    FAIL() << "buffer " << c << " frame " << i << " of " << n << ": " << bufG[c][i] << " vs "
                           << bufP[c][i];
                }
            }
        }
        expectSameState(grouped, plain);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, ChorusSchedule, ::testing::ValuesIn(kSessions),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tamberly::test
