// A 32-bit float WAV written by the tools reads back with every sample's bits: the host tests
// compare renders bit for bit through these files, so a reader or writer that rounded, quieted
// a NaN or flushed a subnormal would hide a difference or invent one.
#include "Bits.h"
#include "SameBits.h"
#include "Wav.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tamberly::test::floatOf;
using tamberly::tools::StereoClip;

TEST(WavFile, FloatSamplesReadBackBitForBit)
{
    // Quiet and signalling NaNs of both signs with payloads, infinities, zeros of both signs,
    // the smallest and largest subnormals and normals, then bit patterns from the test generator.
    std::vector<std::uint32_t> patterns = {
        0x7fc00000u, 0xffc00000u, 0x7fc00001u, 0x7fa5a5a5u, 0xff800001u, 0x7f800000u, 0xff800000u,
        0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x007fffffu, 0x807fffffu,
        0x00800000u, 0x7f7fffffu, 0x3f800000u, 0xbf800000u};
    tamberly::test::XorShift32 generator{1};
    while (patterns.size() < 48000) {
        patterns.push_back(generator.nextBits());
    }
    StereoClip written;
    written.sampleRate = 44100.0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        written.left.push_back(floatOf(patterns[i]));
        written.right.push_back(floatOf(patterns[patterns.size() - 1 - i]));
    }
    const std::string path = std::string(TAMBERLY_WORK_DIR) + "/bits.wav";
    tamberly::tools::writeWav(path, written);

    const StereoClip read = tamberly::tools::readWav(path);
    EXPECT_EQ(read.sampleRate, 44100.0);
    ASSERT_EQ(read.frames(), written.frames());
    EXPECT_TRUE(tamberly::test::sameBits(read.left, written.left)) << "left";
    EXPECT_TRUE(tamberly::test::sameBits(read.right, written.right)) << "right";
}

TEST(WavFile, MissingFileIsAnError)
{
    EXPECT_THROW(tamberly::tools::readWav(std::string(TAMBERLY_WORK_DIR) + "/no-such-file.wav"),
                 std::runtime_error);
}

} // namespace
