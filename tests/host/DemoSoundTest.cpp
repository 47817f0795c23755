// The sound files the README plays (docs/sound, Ogg Opus written by scripts/demo.sh) decoded with
// Debian's opusdec: each must hold its render's every frame, at its rate and on two channels, and
// sound like that render rather than another, so that a file left over from an older render or
// copied under the wrong name fails. The hosts' renders are the plug-in driven directly, to the
// bit (the host tests check that), so the renders here come from the plug-in driven directly.
#include "CaseName.h"
#include "Command.h"
#include "ControlPorts.h"
#include "DirectRender.h"
#include "ExampleClip.h"
#include "Ports.h"
#include "Wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

namespace tamberly::test {
namespace {

struct DemoSound {
    const char* name; // docs/sound/NAME.opus
    bool dry;         // the example clip itself
    float speed, depth;
};

void PrintTo(const DemoSound& c, std::ostream* out) { *out << c.name; }

// The demo's renders: the defaults through lv2apply, the presets Slow and lush and Fast shimmer
// through lv2file, which sets a preset's values after activating the plug-in.
const DemoSound kDemoSounds[] = {
    {"dry", true, 0.0f, 0.0f},
    {"defaults", false, 5.0f, 5.0f},
    {"slow-and-lush", false, 1.5f, 10.0f},
    {"fast-shimmer", false, 9.0f, 2.5f},
};

// Energy of the difference over the energy of the reference, in dB.
double differenceDb(const tools::StereoClip& heard, const tools::StereoClip& reference)
{
    double difference = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < reference.frames(); ++i) {
        for (const auto& [a, b] : {std::pair{heard.left[i], reference.left[i]}, std::pair{heard.right[i], reference.right[i]}}) {
            difference += (double(a) - double(b)) * (double(a) - double(b));
            energy += double(b) * double(b);
        }
    }
    return 10.0 * std::log10(difference / energy);
}

class DemoSoundFile : public ::testing::TestWithParam<DemoSound> {
protected:
    static void SetUpTestSuite()
    {
        const tools::StereoClip clip = tools::makeExampleClip();
        for (const DemoSound& sound : kDemoSounds) {
            if (sound.dry) {
                renders[sound.name] = clip;
                continue;
            }
            HostBehaviour host;
            host.controls[PortSpeed - PortSpeed] = sound.speed;
            host.controls[PortDepth - PortSpeed] = sound.depth;
            host.controls[PortInput - PortSpeed] = 0.0f;
            host.controlsAfterActivate = std::string(sound.name) != "defaults";
            renders[sound.name] = renderDirect(clip, host);
        }
    }
    static void TearDownTestSuite() { renders.clear(); }
    static std::map<std::string, tools::StereoClip> renders;
};
std::map<std::string, tools::StereoClip> DemoSoundFile::renders;

TEST_P(DemoSoundFile, DecodesToItsRenderAndSoundsLikeIt)
{
    const DemoSound& sound = GetParam();
    const std::string file = std::string(TAMBERLY_DEMO_SOUND_DIR) + "/" + sound.name + ".opus";
    ASSERT_TRUE(std::filesystem::exists(file)) << file << " is missing: scripts/demo.sh makes it";
    std::filesystem::create_directories(TAMBERLY_DEMO_SOUND_WORK_DIR);
    const std::string decoded = std::string(TAMBERLY_DEMO_SOUND_WORK_DIR) + "/" + sound.name + ".wav";
    std::filesystem::remove(decoded);
    const CommandResult result =
        runHostTool(std::string(TAMBERLY_OPUSDEC) + " --quiet --float " + shellQuoted(file) + " " + shellQuoted(decoded));
    ASSERT_EQ(result.exitCode, 0) << result.output;

    const tools::StereoClip heard = tools::readWav(decoded);
    const tools::StereoClip& render = renders.at(sound.name);
    EXPECT_EQ(heard.sampleRate, render.sampleRate);
    ASSERT_EQ(heard.frames(), render.frames()) << "frames decoded against frames rendered";
    std::map<std::string, double> distance;
    for (const auto& [name, other] : renders) {
        distance[name] = differenceDb(heard, other);
    }
    // At the demo's bit rate the codec's error is about 18 dB below the render; one render
    // differs from another by about -2 dB or more (the sweeps part ways, the dry clip has no copies).
    EXPECT_LT(distance[sound.name], -12.0) << "does not sound like its render";
    for (const auto& [name, dB] : distance) {
        if (name != sound.name) {
            EXPECT_GT(dB, distance[sound.name] + 6.0) << "sounds as much like " << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Docs, DemoSoundFile, ::testing::ValuesIn(kDemoSounds), caseName);

} // namespace
} // namespace tamberly::test
