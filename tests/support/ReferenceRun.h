#pragma once

// The driven runs behind the reference hashes in tests/data/vectors (see its README): input
// signals, control automation and the per-chunk output hash.
#include "Ports.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tamberly::test {

struct ControlChange {
    std::uint32_t beforeBlock;
    PortIndex port; // a control port
    float value;
};

enum class Signal { Noise, Gate, NanRecovery };

struct ReferenceRun {
    std::string name;
    double rate;
    std::uint32_t blockSize;
    std::uint64_t frames;
    float speed, depth, input; // at activate; any other control stays at its default
    Signal signal;
    std::vector<ControlChange> changes;
};

struct RunResult {
    std::vector<std::uint64_t> chunkHashes; // one per 4096 frames
    std::vector<float> left, right, inLeft, inRight; // whole run
};

// One "frame" line of a vector file: the input and output bits of one frame.
struct RecordedFrame {
    std::uint64_t frame;
    std::uint32_t inLeft, inRight, outLeft, outRight;
};

// What tests/data/vectors/NAME.txt records of a run.
struct VectorFile {
    std::vector<std::uint64_t> chunkHashes;
    std::vector<RecordedFrame> frames;
};

std::vector<ReferenceRun> referenceRuns();
RunResult drive(const ReferenceRun& run);
// Throws when the file is missing or a line does not parse.
VectorFile readVectorFile(const std::string& name);

} // namespace tamberly::test

#include <ostream>
namespace tamberly::test {
inline void PrintTo(const ReferenceRun& run, std::ostream* out) { *out << run.name; }
} // namespace tamberly::test
