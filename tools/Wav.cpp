/*
 * Converts between audio files, whose frames are interleaved, and clips with one vector per
 * channel. Each direction moves all frames in one libsndfile call through a temporary interleaved
 * buffer. A failed open or short transfer throws with the path in the message, and the owning
 * pointer still closes the file.
 */
#include "Wav.h"

#include <sndfile.h>

#include <memory>
#include <stdexcept>

namespace tamberly::tools {
namespace {

struct CloseFile {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using File = std::unique_ptr<SNDFILE, CloseFile>;

// A null file asks libsndfile for the error of the last failed open, when there is no handle to
// query.
std::runtime_error failure(const std::string& path, SNDFILE* file)
{
    return std::runtime_error(path + ": " + sf_strerror(file));
}

} // namespace

StereoClip readWav(const std::string& path)
{
    SF_INFO info{};
    File file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        throw failure(path, nullptr);
    }
    if (info.channels < 1 || info.channels > 2) {
        throw std::runtime_error(path + ": " + std::to_string(info.channels) + " channels, not one or two");
    }
    // Float files come back with their exact bits: libsndfile only reorders the bytes.
    std::vector<float> frames(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t read = sf_readf_float(file.get(), frames.data(), info.frames);
    if (read != info.frames) {
        throw failure(path, file.get());
    }
    StereoClip clip;
    clip.sampleRate = info.samplerate;
    clip.left.resize(std::size_t(info.frames));
    clip.right.resize(std::size_t(info.frames));
    for (std::size_t i = 0; i < clip.left.size(); ++i) {
        clip.left[i] = frames[i * std::size_t(info.channels)];
        // The offset is 0 for mono, which repeats the left sample, and 1 for stereo.
        clip.right[i] = frames[i * std::size_t(info.channels) + std::size_t(info.channels - 1)];
    }
    return clip;
}

void writeWav(const std::string& path, const StereoClip& clip)
{
    SF_INFO info{};
    info.samplerate = int(clip.sampleRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    File file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) {
        throw failure(path, nullptr);
    }
    // The left channel alone sets the frame count, so the right must hold at least as many
    // samples.
    std::vector<float> frames(clip.frames() * 2);
    for (std::size_t i = 0; i < clip.frames(); ++i) {
        frames[2 * i] = clip.left[i];
        frames[2 * i + 1] = clip.right[i];
    }
    // Clipping is off by default, so every sample keeps its bits, NaN and subnormals included.
    if (sf_writef_float(file.get(), frames.data(), sf_count_t(clip.frames())) != sf_count_t(clip.frames())) {
        throw failure(path, file.get());
    }
    // Closed by hand because the deleter discards sf_close's result; release() gives up ownership
    // first, so the handle is not closed twice.
    if (sf_close(file.release()) != 0) {
        throw std::runtime_error("cannot finish " + path);
    }
}

} // namespace tamberly::tools
