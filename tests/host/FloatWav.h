#pragma once

// Two-channel 32-bit float WAV files, so that audio passes through a host's file I/O unchanged
// and its output can be compared bit for bit.
#include <cstdint>
#include <string>
#include <vector>

namespace tamberly::test {

struct StereoClip {
    std::uint32_t rate = 0;
    std::vector<float> left, right;
};

// Throw std::runtime_error on any I/O or format problem.
void writeFloatWav(const std::string& path, const StereoClip& clip);
StereoClip readFloatWav(const std::string& path);

} // namespace tamberly::test
