// A real host renders a file through the built bundle: lilv's lv2apply loads the module from
// the bundle, sets the controls from its command line and runs one frame per call. The same
// input driven directly through the descriptor, one frame per run as lv2apply does it, must
// give the same output bits. The clip has a silent stretch long enough for the silence gate to
// close and open again.
#include "Bits.h"
#include "CaseName.h"
#include "Command.h"
#include "ControlPorts.h"
#include "DirectRender.h"
#include "PluginUri.h"
#include "Wav.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace tamberly::test {
namespace {

struct ControlValue {
    PortIndex port;
    float value;
};

struct RenderCase {
    const char* name;
    std::uint32_t rate;
    std::vector<ControlValue> controls; // given to lv2apply with -c; the others keep their defaults
};

void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

const RenderCase kRenderCases[] = {
    {"Defaults48k", 48000, {}},
    {"FastDeepMono44k1", 44100, {{PortSpeed, 7.5f}, {PortDepth, 9.0f}, {PortInput, 1.0f}}},
};

// 0.25 s of two tones with a little noise, 0.15 s of digital silence, then 0.2 s of tones.
tools::StereoClip makeClip(std::uint32_t rate)
{
    tools::StereoClip clip;
    clip.sampleRate = rate;
    const std::uint32_t silenceStart = rate / 4;
    const std::uint32_t silenceEnd = silenceStart + rate * 3 / 20;
    const std::uint32_t frames = silenceEnd + rate / 5;
    XorShift32 noise{12345};
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double n = 0.1 * noise.next();
        const bool silent = i >= silenceStart && i < silenceEnd;
        clip.left.push_back(silent ? 0.0f : static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + n));
        clip.right.push_back(silent ? 0.0f : static_cast<float>(0.3 * std::sin(2 * M_PI * 330 * t) - n));
    }
    return clip;
}

class Lv2applyRender : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Lv2applyRender, OutputEqualsThePluginDrivenDirectly)
{
    const RenderCase& c = GetParam();
    std::filesystem::create_directories(TAMBERLY_HOST_WORK_DIR);
    const std::string inPath = std::string(TAMBERLY_HOST_WORK_DIR) + "/" + c.name + "-in.wav";
    const std::string outPath = std::string(TAMBERLY_HOST_WORK_DIR) + "/" + c.name + "-out.wav";
    std::filesystem::remove(outPath);

    const tools::StereoClip input = makeClip(c.rate);
    tools::writeWav(inPath, input);
    HostBehaviour lv2apply;
    lv2apply.blockFrames = 1;
    std::string controlOptions;
    for (const ControlValue& control : c.controls) {
        const std::uint32_t row = control.port - PortSpeed;
        char value[32];
        std::snprintf(value, sizeof value, "%.9g", static_cast<double>(control.value));
        controlOptions += std::string(" -c ") + kControlPorts[row].symbol + " " + value;
        lv2apply.controls[row] = control.value;
    }
    const CommandResult result = runHostTool(std::string(TAMBERLY_LV2APPLY) + " -i " + shellQuoted(inPath) + " -o " +
                                             shellQuoted(outPath) + controlOptions + " " + shellQuoted(kPluginUri));
    ASSERT_EQ(result.exitCode, 0) << result.output;

    const tools::StereoClip rendered = tools::readWav(outPath);
    bool gateClosed = false;
    const tools::StereoClip direct = renderDirect(input, lv2apply, &gateClosed);
    EXPECT_TRUE(gateClosed) << "the silent stretch should close the gate";
    EXPECT_EQ(rendered.sampleRate, c.rate);
    ASSERT_EQ(rendered.left.size(), input.left.size());
    std::size_t differFromInput = 0;
    for (std::size_t i = 0; i < rendered.left.size(); ++i) {
        ASSERT_EQ(bitsOf(rendered.left[i]), bitsOf(direct.left[i])) << "left, frame " << i;
        ASSERT_EQ(bitsOf(rendered.right[i]), bitsOf(direct.right[i])) << "right, frame " << i;
        differFromInput += bitsOf(rendered.left[i]) != bitsOf(input.left[i]);
    }
    EXPECT_GT(differFromInput, rendered.left.size() / 2) << "the chorus should change most of the clip";
}

INSTANTIATE_TEST_SUITE_P(Renders, Lv2applyRender, ::testing::ValuesIn(kRenderCases),
                         caseName);

} // namespace
} // namespace tamberly::test
