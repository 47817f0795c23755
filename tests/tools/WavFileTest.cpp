// A 32-bit float WAV written by the tools reads back with every sample's bits: the host tests
// compare renders bit for bit through these files, so a reader or writer that rounded, quieted
// a NaN or flushed a subnormal would hide a difference or invent one.
#include "Bits.h"
#include "SameBits.h"
#include "Wav.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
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

// Readers such as sox warn about a float format chunk without its extension-size field.
TEST(WavFile, FloatFormatChunkHasItsExtensionSize)
{
    StereoClip clip;
    clip.left = {0.5f, -0.25f};
    clip.right = {1.0f, 0.0f};
    const std::string path = std::string(TAMBERLY_WORK_DIR) + "/header.wav";
    tamberly::tools::writeWav(path, clip);
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 38u);
    const auto word = [&](std::size_t at) { return unsigned(bytes[at]) | unsigned(bytes[at + 1]) << 8; };
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "fmt ");
    EXPECT_EQ(word(16), 18u) << "format chunk size";
    EXPECT_EQ(word(20), 3u) << "IEEE float";
    EXPECT_EQ(word(36), 0u) << "extension size";
    EXPECT_EQ(word(4) | word(6) << 16, bytes.size() - 8) << "RIFF size";
    const StereoClip read = tamberly::tools::readWav(path);
    EXPECT_TRUE(tamberly::test::sameBits(read.left, clip.left));
    EXPECT_TRUE(tamberly::test::sameBits(read.right, clip.right));
}

TEST(WavFile, MissingFileIsAnError)
{
    EXPECT_THROW(tamberly::tools::readWav(std::string(TAMBERLY_WORK_DIR) + "/no-such-file.wav"),
                 std::runtime_error);
}

} // namespace
