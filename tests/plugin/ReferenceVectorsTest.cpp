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

// A host that runs one frame at a time (lilv's lv2apply, hosts that split blocks at every event)
// takes the single-frame step and the gate's inline span. Where neither control changes nor
// silence depend on where blocks end, the recorded bits must come out at one frame per run too.
TEST(ReferenceVectorsOneFramePerRun, NoiseRunsWithoutAutomationMatchRecordedHashes)
{
    std::vector<std::string> checked;
    for (ReferenceRun run : referenceRuns()) {
        if (run.signal != Signal::Noise || !run.changes.empty()) {
            continue;
        }
        SCOPED_TRACE(run.name);
        checked.push_back(run.name);
        run.blockSize = 1;
        const RunResult result = drive(run);
        const std::vector<std::uint64_t> expected = readVectorFile(run.name).chunkHashes;
        ASSERT_EQ(result.chunkHashes.size(), expected.size());
        for (std::size_t c = 0; c < expected.size(); ++c) {
            EXPECT_EQ(result.chunkHashes[c], expected[c]) << "chunk " << c << " (frames from " << c * 4096 << ")";
        }
    }
    EXPECT_EQ(checked, (std::vector<std::string>{"defaults-48k", "fast-deep-44k1"}));
}

INSTANTIATE_TEST_SUITE_P(Runs, ReferenceVectors, ::testing::ValuesIn(referenceRuns()),
                         caseName);

} // namespace
} // namespace tamberly::test
