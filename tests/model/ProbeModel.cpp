// The figures that the plug-in's tests of the sound's shape state, as the model gives them
// (CONTRIBUTING.md, "Changing the sound"): after a deliberate change to the sound, these are the
// new values for those tests' rows. Each section names the test it serves and drives the model
// the way that test drives the plug-in.
#include "ModelPlugin.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdio>
#include <vector>

namespace tamberly::model {
namespace {

// ChorusLfo.TapDelaysFollowTheTriangle: one wet frame from each phase at the default depth of
// 1.5 ms; the delays it reads, in ms, the left centred on 9 ms and the right on 14 ms.
void lfoDelays()
{
    std::printf("LFO delays at the default depth, 1.5 ms (ChorusLfo.TapDelaysFollowTheTriangle):\n");
    const Engine engine;
    const float depth = engine.depthSmoother.current;
    for (const float phase : {0.0f, 0.125f, 0.25f, 0.5f, 0.75f, 0.875f}) {
        const float value = lfoShape(phase);
        const float leftMs = std::fma(depth, value, 9.0f);
        const float rightMs = std::fma(-depth, value, 14.0f);
        std::printf("  phase %-6g LFO %.9g: left %.9g ms, right %.9g ms\n", phase, value, leftMs, rightMs);
    }
}

// ChorusImpulse.ReturnsThroughItsTapOnBothOutputs: an engine fresh at 48 kHz, 2000 frames in one
// call with 1.0 at frame 0 on one input; the first frame after 0 at which the impulse's own output
// is not 0, and the loudest frame after 0 of each output (the first of equals).
void impulses()
{
    std::printf("Impulse at 48 kHz from a fresh engine, 2000 frames (ChorusImpulse):\n");
    for (const bool left : {true, false}) {
        Engine engine;
        std::vector<float> inLeft(2000), inRight(2000), outLeft(2000), outRight(2000);
        (left ? inLeft : inRight)[0] = 1.0f;
        engine.process(inLeft.data(), inRight.data(), outLeft.data(), outRight.data(), 2000);
        const std::vector<float>& own = left ? outLeft : outRight;
        const std::vector<float>& other = left ? outRight : outLeft;
        std::size_t firstWet = 1;
        while (firstWet < own.size() && own[firstWet] == 0.0f && other[firstWet] == 0.0f) {
            ++firstWet;
        }
        const auto loudest = [](const std::vector<float>& x) {
            std::size_t at = 1;
            for (std::size_t i = 1; i < x.size(); ++i) {
                if (std::fabs(x[i]) > std::fabs(x[at])) {
                    at = i;
                }
            }
            return at;
        };
        std::printf("  %-5s first frame out of silence %zu (own output %.9g), loudest own %zu (%.9g), "
                    "loudest other %zu (%.9g)\n",
                    left ? "Left" : "Right", firstWet, own[firstWet], loudest(own), own[loudest(own)],
                    loudest(other), other[loudest(other)]);
    }
}

// SilenceGate.ChorusTailKeepsTheGateOpenUntilTheOutputIsSilentToo: at 48 kHz from activate with
// the controls at their defaults, two blocks of 1024 frames of a 1 kHz sine at 0.5, then silent
// blocks of 1024 frames; the gate's count after each silent block until it closes.
void chorusTail()
{
    std::printf("Chorus tail at 48 kHz, blocks of 1024 (SilenceGate.ChorusTailKeepsTheGateOpenUntilTheOutputIsSilentToo):\n");
    std::unique_ptr<Plugin> plugin = Plugin::instantiate(48000.0);
    float controls[3] = {5.0f, 5.0f, 0.0f};
    std::vector<float> in[2] = {std::vector<float>(1024), std::vector<float>(1024)};
    std::vector<float> out[2] = {std::vector<float>(1024), std::vector<float>(1024)};
    for (int row = 0; row < 3; ++row) {
        plugin->controlInputs[row] = &controls[row];
    }
    for (int c = 0; c < 2; ++c) {
        plugin->audioInputs[c] = in[c].data();
        plugin->audioOutputs[c] = out[c].data();
    }
    plugin->activate();
    for (int block = 0; block < 2; ++block) {
        for (int i = 0; i < 1024; ++i) {
            const double frame = block * 1024 + i;
            in[0][i] = in[1][i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * frame / 48000.0));
        }
        plugin->run(1024);
    }
    std::fill(in[0].begin(), in[0].end(), 0.0f);
    std::fill(in[1].begin(), in[1].end(), 0.0f);
    std::printf("  the count after each silent block:");
    std::uint64_t firstCount = 0;
    for (int block = 0; block < 64 && !plugin->gate.isSilent; ++block) {
        plugin->run(1024);
        if (block == 0) {
            firstCount = plugin->gate.silentSamples;
        }
        std::printf(" %llu", static_cast<unsigned long long>(plugin->gate.silentSamples));
    }
    std::printf("%s\n", plugin->gate.isSilent ? " (closed)" : " (still open)");
    std::printf("  the output rings on for %llu frames after the input stops\n",
                static_cast<unsigned long long>(1024 - firstCount));
}

} // namespace
} // namespace tamberly::model

int main()
{
    tamberly::model::lfoDelays();
    tamberly::model::impulses();
    tamberly::model::chorusTail();
    return 0;
}
