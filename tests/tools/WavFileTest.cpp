// A 32-bit float WAV written by the tools reads back with every sample's bits: the host tests
// compare renders bit for bit through these files, so a reader or writer that rounded, quieted
// a NaN or flushed a subnormal would hide a difference or invent one.
#include "Wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tamberly::tools::StereoClip;

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float fromBits(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(WavFile, FloatSamplesReadBackBitForBit)
{
    // Quiet and signalling NaNs of both signs with payloads, infinities, zeros of both signs,
    // the smallest and largest subnormals and normals, then every bit pattern an LCG gives.
    std::vector<std::uint32_t> patterns = {
        0x7fc00000u, 0xffc00000u, 0x7fc00001u, 0x7fa5a5a5u, 0xff800001u, 0x7f800000u, 0xff800000u,
        0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x007fffffu, 0x807fffffu,
        0x00800000u, 0x7f7fffffu, 0x3f800000u, 0xbf800000u};
    std::uint32_t state = 1u;
    while (patterns.size() < 48000) {
        state = state * 1664525u + 1013904223u;
        patterns.push_back(state);
    }
    StereoClip written;
    written.sampleRate = 44100.0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        written.left.push_back(fromBits(patterns[i]));
        written.right.push_back(fromBits(patterns[patterns.size() - 1 - i]));
    }
    const std::string path = std::string(TAMBERLY_WORK_DIR) + "/bits.wav";
    tamberly::tools::writeWav(path, written);

    const StereoClip read = tamberly::tools::readWav(path);
    EXPECT_EQ(read.sampleRate, 44100.0);
    ASSERT_EQ(read.frames(), written.frames());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < read.frames(); ++i) {
        if (bitsOf(read.left[i]) != bitsOf(written.left[i]) ||
            bitsOf(read.right[i]) != bitsOf(written.right[i])) {
            if (differing++ < 5) {
                ADD_FAILURE() << "frame " << i << ": wrote " << std::hex << bitsOf(written.left[i]) << "/"
                              << bitsOf(written.right[i]) << ", read " << bitsOf(read.left[i]) << "/"
                              << bitsOf(read.right[i]);
            }
        }
    }
    EXPECT_EQ(differing, 0u);
}

TEST(WavFile, MissingFileIsAnError)
{
    EXPECT_THROW(tamberly::tools::readWav(std::string(TAMBERLY_WORK_DIR) + "/no-such-file.wav"),
                 std::runtime_error);
}

} // namespace
