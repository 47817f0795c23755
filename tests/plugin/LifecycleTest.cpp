// The host contract of the entry points, driven through the descriptor as a host would: what
// each call may change and what it must leave alone.
#include "CaseName.h"
#include "FlushToZeroScope.h"
#include "Pages.h"
#include "PluginHost.h"
#include "PluginUri.h"
#include "SameBits.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace tamberly::test {
namespace {

// The instance's own bytes and the contents of both rings: equal snapshots mean a call wrote
// nothing, whether to a port pointer, the control rows, the engine or the gate.
struct InstanceSnapshot {
    std::vector<unsigned char> bytes;
    std::vector<float> rings[2];

    explicit InstanceSnapshot(const PluginInstance& instance)
        : bytes(reinterpret_cast<const unsigned char*>(&instance),
                reinterpret_cast<const unsigned char*>(&instance) + sizeof instance),
          rings{instance.engine.delayBuffers[0], instance.engine.delayBuffers[1]}
    {
    }

    bool operator==(const InstanceSnapshot& other) const
    {
        for (int c = 0; c < 2; ++c) {
            if (rings[c].size() != other.rings[c].size() ||
                std::memcmp(rings[c].data(), other.rings[c].data(), rings[c].size() * sizeof(float)) != 0) {
                return false;
            }
        }
        return bytes == other.bytes;
    }
};

TEST(Descriptor, OnlyIndexZeroYieldsTheDescriptor)
{
    EXPECT_EQ(lv2_descriptor(0), &kDescriptor);
    for (std::uint32_t index : {1u, 2u, 7u, 0x80000000u, 0xffffffffu}) {
        EXPECT_EQ(lv2_descriptor(index), nullptr) << "index " << index;
    }
}

TEST(Descriptor, CarriesTheUriAndEveryEntryPoint)
{
    const LV2_Descriptor* descriptor = lv2_descriptor(0);
    EXPECT_STREQ(descriptor->URI, kPluginUri);
    // https, some host, then exactly the plug-in's path: no trailing slash, query or fragment.
    const std::string uri = descriptor->URI;
    const std::string scheme = "https://";
    ASSERT_EQ(uri.rfind(scheme, 0), 0u);
    const std::size_t pathStart = uri.find('/', scheme.size());
    ASSERT_NE(pathStart, std::string::npos);
    EXPECT_GT(pathStart, scheme.size());
    EXPECT_EQ(uri.substr(pathStart), "/orbrenn/brindlewood/plugins/tamberly");

    EXPECT_NE(descriptor->instantiate, nullptr);
    EXPECT_NE(descriptor->connect_port, nullptr);
    EXPECT_NE(descriptor->activate, nullptr);
    EXPECT_NE(descriptor->run, nullptr);
    EXPECT_NE(descriptor->deactivate, nullptr);
    EXPECT_NE(descriptor->cleanup, nullptr);
    ASSERT_NE(descriptor->extension_data, nullptr);
    for (const char* extension : {"http://lv2plug.in/ns/ext/state#interface",
                                  "http://lv2plug.in/ns/ext/worker#interface", "", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(descriptor->extension_data(extension), nullptr);
    }
    descriptor->cleanup(nullptr); // a null handle is ignored
}

TEST(ConnectPort, IndexBeyondTheLastPortChangesNothing)
{
    PluginHost host(48000);
    std::vector<float> inL(8), inR(8), outL(8), outR(8);
    host.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
    host.connectControls();
    host.activate();
    const InstanceSnapshot before(*host.instance());

    float value = 1.0f;
    for (std::uint32_t port : {kPortCount, kPortCount + 1, 64u, 0x80000000u, 0xffffffffu}) {
        host.connect(port, &value);
        host.connect(port, nullptr);
    }
    EXPECT_TRUE(InstanceSnapshot(*host.instance()) == before);
}

// With any one audio port unconnected, run must return before it reads a control or touches a
// sample: the connected ports point at memory that faults on access, and the controls have
// changed. Once all four are connected, the next run applies the change.
class UnconnectedAudioPort : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(UnconnectedAudioPort, RunDoesNothingUntilAllFourAreConnected)
{
    PluginHost host(48000);
    host.connectControls();
    host.activate();

    Pages page(1, PROT_NONE);
    host.connectAudio(page.data(), page.data(), page.data(), page.data());
    host.connect(GetParam(), nullptr);
    host.speed = 7.5f;
    host.depth = 9.0f;
    host.input = 1.0f;
    const InstanceSnapshot before(*host.instance());
    host.run(64);
    EXPECT_TRUE(InstanceSnapshot(*host.instance()) == before);

    std::vector<float> inL(64, 0.25f), inR(64, -0.25f), outL(64), outR(64);
    host.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
    host.run(64);
    const PluginInstance& instance = *host.instance();
    EXPECT_EQ(bitsOf(instance.lastControlValues[0]), bitsOf(7.5f));
    EXPECT_EQ(bitsOf(instance.lastControlValues[1]), bitsOf(9.0f));
    EXPECT_EQ(bitsOf(instance.lastControlValues[2]), bitsOf(1.0f));
    EXPECT_EQ(instance.engine.inputModeSmoother.target, 1.0f);
}

std::string audioPortName(const ::testing::TestParamInfo<std::uint32_t>& info)
{
    static const char* const names[] = {"InLeft", "InRight", "OutLeft", "OutRight"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EachAudioPort, UnconnectedAudioPort,
                         ::testing::Values(PortInLeft, PortInRight, PortOutLeft, PortOutRight), audioPortName);

TEST(Run, ZeroFramesAppliesControlsAndTouchesNoAudio)
{
    PluginHost host(48000);
    host.connectControls();
    host.activate();
    Pages page(1, PROT_NONE);
    host.connectAudio(page.data(), page.data(), page.data(), page.data());
    host.speed = 7.5f;
    const ChorusEngine& engine = host.instance()->engine;
    const std::uint64_t writeIndex = engine.writeIndex;
    const float lfoPhase = engine.lfoPhase;
    const std::uint64_t silentSamples = host.instance()->gate.silentSamples;

    host.run(0);
    ChorusEngine expected;
    expected.setSpeed(7.5f);
    EXPECT_EQ(bitsOf(host.instance()->lastControlValues[0]), bitsOf(7.5f));
    EXPECT_EQ(bitsOf(engine.lfoFrequency), bitsOf(expected.lfoFrequency));
    EXPECT_EQ(engine.writeIndex, writeIndex);
    EXPECT_EQ(bitsOf(engine.lfoPhase), bitsOf(lfoPhase));
    EXPECT_EQ(host.instance()->gate.silentSamples, silentSamples);
}

// Every host wiring gives the same output: separate buffers, in place, and one buffer shared by
// both inputs and another by both outputs (where the right channel's result is what remains).
// Guard cells behind each separate output catch writes past the block.
TEST(Run, InPlaceAndSharedBuffersMatchSeparateBuffers)
{
    constexpr std::uint32_t kBlock = 100;
    constexpr std::uint32_t kBlocks = 6;
    constexpr std::uint32_t kGuard = 4;
    constexpr float kGuardValue = -123.0f;
    XorShift32 noise{7};
    std::vector<float> input(kBlock * kBlocks);
    for (float& x : input) {
        x = noise.next();
    }

    PluginHost separate(48000), inPlace(48000), shared(48000);
    for (PluginHost* host : {&separate, &inPlace, &shared}) {
        host->connectControls();
        host->activate();
    }
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
        const float* block = input.data() + b * kBlock;
        std::vector<float> outL(kBlock + kGuard, kGuardValue), outR(kBlock + kGuard, kGuardValue);
        separate.connectAudio(block, block, outL.data(), outR.data());
        separate.run(kBlock);

        std::vector<float> left(block, block + kBlock), right(block, block + kBlock);
        inPlace.connectAudio(left.data(), right.data(), left.data(), right.data());
        inPlace.run(kBlock);

        std::vector<float> out(kBlock);
        shared.connectAudio(block, block, out.data(), out.data());
        shared.run(kBlock);

        for (std::uint32_t i = 0; i < kBlock; ++i) {
            SCOPED_TRACE("frame " + std::to_string(b * kBlock + i));
            ASSERT_EQ(bitsOf(left[i]), bitsOf(outL[i]));
            ASSERT_EQ(bitsOf(right[i]), bitsOf(outR[i]));
            ASSERT_EQ(bitsOf(out[i]), bitsOf(outR[i]));
        }
        for (std::uint32_t i = kBlock; i < kBlock + kGuard; ++i) {
            ASSERT_EQ(bitsOf(outL[i]), bitsOf(kGuardValue));
            ASSERT_EQ(bitsOf(outR[i]), bitsOf(kGuardValue));
        }
    }
}

// run switches the thread to flush-to-zero and gives the register back exactly as it found it,
// every other bit (rounding mode, sticky flags, further mode bits) included.
struct RegisterCase {
    const char* name;
    std::uint64_t bits; // replaces kVariedBits of the thread's register
};

#if defined(__x86_64__)
// MXCSR: exception flags 0-5, denormals-are-zero 6, rounding control 13-14, flush-to-zero 15.
constexpr std::uint64_t kVariedBits = 0x3fu | (1u << 6) | (3u << 13) | (1u << 15);
const RegisterCase kRegisterCases[] = {
    {"FlushClear", 0},
    {"FlushSet", FlushToZeroScope::kFlushBits},
    {"OnlyFlushToZero", 1u << 15},
    {"OnlyDenormalsAreZero", 1u << 6},
    {"RoundTowardZero", 3u << 13},
    {"RoundUpWithStickyFlags", (2u << 13) | 0x3fu},
};
#elif defined(__aarch64__)
// FPCR: rounding mode 22-23, FZ 24, default NaN 25, alternative half precision 26.
constexpr std::uint64_t kVariedBits = (3u << 22) | (1u << 24) | (1u << 25) | (1u << 26);
const RegisterCase kRegisterCases[] = {
    {"FlushClear", 0},
    {"FlushSet", FlushToZeroScope::kFlushBits},
    {"RoundTowardZero", 3u << 22},
    {"RoundDownWithDefaultNan", (2u << 22) | (1u << 25)},
    {"RoundUpWithFlushAndHalfPrecision", (1u << 22) | (1u << 24) | (1u << 26)},
};
#endif

void PrintTo(const RegisterCase& c, std::ostream* out) { *out << c.name; }

class FlushToZeroRegister : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(FlushToZeroRegister, RunFlushesAndRestoresTheRegisterExactly)
{
    PluginHost host(48000);
    host.connectControls();
    host.activate();
    // Subnormal input: without flushing, the first frames (before any tap reaches the signal)
    // would be the dry subnormals themselves.
    constexpr std::uint32_t kFrames = 64;
    std::vector<float> input(kFrames, 1e-40f), outL(kFrames, 1.0f), outR(kFrames, 1.0f);
    ASSERT_EQ(std::fpclassify(input[0]), FP_SUBNORMAL);
    host.connectAudio(input.data(), input.data(), outL.data(), outR.data());

    const std::uint64_t original = FlushToZeroScope::readRegister();
    FlushToZeroScope::writeRegister((original & ~kVariedBits) | GetParam().bits);
    const std::uint64_t before = FlushToZeroScope::readRegister();
    host.run(kFrames);
    const std::uint64_t after = FlushToZeroScope::readRegister();
    FlushToZeroScope::writeRegister(original);

    EXPECT_EQ(after, before) << std::hex << "before 0x" << before << ", after 0x" << after;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(outL[i], 0.0f) << "frame " << i;
        ASSERT_EQ(outR[i], 0.0f) << "frame " << i;
    }
}

// Inside run a subnormal input sample is zero to the arithmetic as well (x86-64 needs
// denormals-are-zero for that, flush-to-zero alone only flushes results): after a stretch of
// tiny but normal audio, whose taps give outputs in the lowest binades where a subnormal addend
// would still change the sum, subnormal input gives exactly the output of zero input.
TEST_P(FlushToZeroRegister, SubnormalInputCountsAsZeroInsideRun)
{
    constexpr std::uint32_t kFrames = 256; // shorter than the shortest tap: the taps read the tiny audio
    const float tiny = 0x1p-115f;
    const float subnormal = 1e-40f;
    ASSERT_EQ(std::fpclassify(subnormal), FP_SUBNORMAL);
    std::vector<float> outputs[2][2];
    const std::uint64_t original = FlushToZeroScope::readRegister();
    for (int variant = 0; variant < 2; ++variant) {
        PluginHost host(48000);
        host.connectControls();
        host.activate();
        std::vector<float> in(kFrames, tiny), outL(kFrames), outR(kFrames);
        host.connectAudio(in.data(), in.data(), outL.data(), outR.data());
        FlushToZeroScope::writeRegister((original & ~kVariedBits) | GetParam().bits);
        for (int block = 0; block < 8; ++block) {
            host.run(kFrames);
        }
        std::fill(in.begin(), in.end(), variant == 0 ? 0.0f : subnormal);
        host.run(kFrames);
        FlushToZeroScope::writeRegister(original);
        outputs[variant][0] = outL;
        outputs[variant][1] = outR;
    }
    ASSERT_NE(outputs[0][0][0], 0.0f) << "the taps should carry the tiny audio";
    EXPECT_TRUE(sameBits(outputs[1][0], outputs[0][0])) << "left";
    EXPECT_TRUE(sameBits(outputs[1][1], outputs[0][1])) << "right";
}

INSTANTIATE_TEST_SUITE_P(Modes, FlushToZeroRegister, ::testing::ValuesIn(kRegisterCases),
                         caseName);

// One non-finite input sample, through the whole plug-in: it is heard at its own frame only,
// at every block size, whether it arrives in audio (gate open) or opens a closed gate. It is
// recorded into the delay lines as zero, so no tap reads it later; the frame itself carries it
// on its dry path (and, through the crossfade of the feed, on the right).
struct NonFiniteCase {
    const char* name;
    int channel;
    float value;
    bool afterSilence; // silence first, so that the sample meets a closed gate
    std::uint32_t block;
};

void PrintTo(const NonFiniteCase& c, std::ostream* out) { *out << c.name; }

class NonFiniteInput : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteInput, HeardAtItsOwnFrameOnly)
{
    const NonFiniteCase& row = GetParam();
    constexpr std::uint32_t kFrames = 3 * 8192;
    // In the second 8192-frame block, not on a block boundary of any size tested: by then 8192
    // frames of silence have closed the gate (4800 frames at 48 kHz).
    constexpr std::uint32_t kBadFrame = 8192 + 1001;

    PluginHost host(48000);
    host.connectControls();
    host.activate();
    XorShift32 noise{7};
    std::vector<float> in[2] = {std::vector<float>(row.block), std::vector<float>(row.block)};
    std::vector<float> out[2] = {std::vector<float>(row.block), std::vector<float>(row.block)};
    host.connectAudio(in[0].data(), in[1].data(), out[0].data(), out[1].data());

    for (std::uint32_t frame = 0; frame < kFrames; frame += row.block) {
        for (std::uint32_t i = 0; i < row.block; ++i) {
            const bool silent = row.afterSilence && frame + i < kBadFrame;
            in[0][i] = silent ? 0.0f : noise.next();
            in[1][i] = silent ? 0.0f : noise.next();
        }
        if (frame <= kBadFrame && kBadFrame < frame + row.block) {
            if (row.afterSilence) {
                ASSERT_TRUE(host.instance()->gate.isSilent) << "the gate closed before the sample";
            }
            in[row.channel][kBadFrame - frame] = row.value;
        }
        host.run(row.block);
        for (std::uint32_t i = 0; i < row.block; ++i) {
            const std::uint32_t f = frame + i;
            if (f == kBadFrame) {
                EXPECT_FALSE(std::isfinite(out[row.channel][i])) << "the dry path carries the bad sample";
                continue;
            }
            for (int c = 0; c < 2; ++c) {
                ASSERT_TRUE(std::isfinite(out[c][i])) << "frame " << f << ", channel " << c;
            }
        }
    }
}

std::vector<NonFiniteCase> nonFiniteCases()
{
    static std::vector<std::string> names;
    const struct {
        const char* name;
        float value;
    } values[] = {
        {"QuietNaN", std::numeric_limits<float>::quiet_NaN()},
        {"PlusInfinity", std::numeric_limits<float>::infinity()},
        {"MinusInfinity", -std::numeric_limits<float>::infinity()},
    };
    std::vector<NonFiniteCase> cases;
    for (const auto& value : values) {
        for (int channel = 0; channel < 2; ++channel) {
            for (const bool afterSilence : {false, true}) {
                for (const std::uint32_t block : {1u, 256u, 8192u}) {
                    names.push_back(std::string(value.name) + (channel == 0 ? "Left" : "Right") +
                                    (afterSilence ? "ClosedGate" : "OpenGate") + "Block" + std::to_string(block));
                    cases.push_back({nullptr, channel, value.value, afterSilence, block});
                }
            }
        }
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        cases[k].name = names[k].c_str();
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Samples, NonFiniteInput, ::testing::ValuesIn(nonFiniteCases()), caseName);

} // namespace
} // namespace tamberly::test
