// The five recorded runs: every 4096-frame chunk of output must hash to the recorded value,
// on every architecture, and the sample lines for frames 1000-1007 must match bit for bit.
#include "Bits.h"
#include "CaseName.h"
#include "ReferenceRun.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberly::test {
namespace {

class ReferenceVectors : public ::testing::TestWithParam<ReferenceRun> {};

TEST_P(ReferenceVectors, OutputMatchesRecordedHashes)
{
    const ReferenceRun& run = GetParam();
    const RunResult result = drive(run);

    const VectorFile recorded = readVectorFile(run.name);
    ASSERT_FALSE(recorded.frames.empty());
    for (const RecordedFrame& f : recorded.frames) {
        SCOPED_TRACE("frame " + std::to_string(f.frame));
        ASSERT_LT(f.frame, result.left.size());
        EXPECT_EQ(canonicalBits(result.inLeft[f.frame]), f.inLeft);
        EXPECT_EQ(canonicalBits(result.inRight[f.frame]), f.inRight);
        EXPECT_EQ(canonicalBits(result.left[f.frame]), f.outLeft);
        EXPECT_EQ(canonicalBits(result.right[f.frame]), f.outRight);
    }
    const std::vector<std::uint64_t>& expected = recorded.chunkHashes;
    ASSERT_EQ(result.chunkHashes.size(), expected.size());
    for (std::size_t c = 0; c < expected.size(); ++c) {
        EXPECT_EQ(result.chunkHashes[c], expected[c]) << "chunk " << c << " (frames from " << c * 4096 << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ReferenceVectors, ::testing::ValuesIn(referenceRuns()),
                         caseName);

} // namespace
} // namespace tamberly::test
