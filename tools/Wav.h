#pragma once

// Reading and writing the WAV files that the demo and the host tests pass between hosts, through
// libsndfile, as the hosts themselves do.
#include <cstdint>
#include <string>
#include <vector>

namespace tamberly::tools {

struct StereoClip {
    double sampleRate = 48000.0;
    std::vector<float> left;
    std::vector<float> right;

    std::size_t frames() const { return left.size(); }
};

// Reads any file libsndfile reads with one or two channels (one channel is duplicated). Float
// samples are returned with their exact bits; throws std::runtime_error on anything else.
StereoClip readWav(const std::string& path);

// Writes a two-channel 32-bit float WAV, every sample with its exact bits, as libsndfile writes
// it, and so as the hosts that read it through libsndfile (lv2apply, lv2file) write their output.
void writeWav(const std::string& path, const StereoClip& clip);

} // namespace tamberly::tools
