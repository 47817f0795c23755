// The five recorded runs: every 4096-frame chunk of output must hash to the recorded value,
// on every architecture, and the sample lines for frames 1000-1007 must match bit for bit.
#include "Bits.h"
#include "ReferenceRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace tamberly::test {
namespace {

struct FrameLine {
    std::uint64_t frame;
    std::uint32_t inL, inR, outL, outR;
};

std::vector<FrameLine> expectedFrames(const std::string& name)
{
    std::ifstream file(std::string(TAMBERLY_TEST_DATA_DIR) + "/vectors/" + name + ".txt");
    std::vector<FrameLine> frames;
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("frame ", 0) == 0) {
            std::istringstream fields(line);
            std::string word, in, out;
            FrameLine f{};
            fields >> word >> f.frame >> in >> std::hex >> f.inL >> f.inR >> out >> f.outL >> f.outR;
            frames.push_back(f);
        }
    }
    return frames;
}

std::uint32_t canonical(float x)
{
    return std::isnan(x) ? 0x7fc00000u : bitsOf(x);
}

class ReferenceVectors : public ::testing::TestWithParam<ReferenceRun> {};

TEST_P(ReferenceVectors, OutputMatchesRecordedHashes)
{
    const ReferenceRun& run = GetParam();
    const RunResult result = drive(run);

    for (const FrameLine& f : expectedFrames(run.name)) {
        SCOPED_TRACE("frame " + std::to_string(f.frame));
        EXPECT_EQ(canonical(result.inLeft[f.frame]), f.inL);
        EXPECT_EQ(canonical(result.inRight[f.frame]), f.inR);
        EXPECT_EQ(canonical(result.left[f.frame]), f.outL);
        EXPECT_EQ(canonical(result.right[f.frame]), f.outR);
    }
    const std::vector<std::uint64_t> expected = expectedHashes(run.name);
    ASSERT_EQ(result.chunkHashes.size(), expected.size());
    for (std::size_t c = 0; c < expected.size(); ++c) {
        EXPECT_EQ(result.chunkHashes[c], expected[c]) << "chunk " << c << " (frames from " << c * 4096 << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ReferenceVectors, ::testing::ValuesIn(referenceRuns()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

} // namespace
} // namespace tamberly::test
