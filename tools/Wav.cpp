#include "Wav.h"

#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace tamberly::tools {
namespace {

struct CloseFile {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using File = std::unique_ptr<SNDFILE, CloseFile>;

std::runtime_error failure(const std::string& path, SNDFILE* file)
{
    return std::runtime_error(path + ": " + sf_strerror(file));
}

std::uint32_t readLittle32(const std::vector<char>& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | std::uint8_t(bytes[at + std::size_t(i)]);
    }
    return value;
}

void writeLittle32(std::vector<char>& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + std::size_t(i)] = char((value >> (8 * i)) & 0xffu);
    }
}

// libsndfile writes a float file's format chunk as 16 bytes, the PCM layout; the format chunk
// of any other format has an extension-size field after it (zero here). Adds that field and
// grows the chunk and the RIFF size by its two bytes; the samples are not touched.
void addFormatExtensionSize(const std::string& path)
{
    std::vector<char> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    constexpr std::size_t fmtSizeAt = 16, fmtBodyAt = 20, pcmFmtSize = 16;
    const bool isRiffWave = bytes.size() > fmtBodyAt + pcmFmtSize && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
                            std::memcmp(bytes.data() + 8, "WAVEfmt ", 8) == 0;
    if (!isRiffWave || readLittle32(bytes, fmtSizeAt) != pcmFmtSize) {
        throw std::runtime_error(path + ": not the float WAV layout libsndfile writes");
    }
    const char extensionSize[2] = {0, 0};
    bytes.insert(bytes.begin() + std::ptrdiff_t(fmtBodyAt + pcmFmtSize), extensionSize, extensionSize + 2);
    writeLittle32(bytes, fmtSizeAt, pcmFmtSize + 2);
    writeLittle32(bytes, 4, readLittle32(bytes, 4) + 2);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot finish " + path);
    }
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
    std::vector<float> frames(clip.frames() * 2);
    for (std::size_t i = 0; i < clip.frames(); ++i) {
        frames[2 * i] = clip.left[i];
        frames[2 * i + 1] = clip.right[i];
    }
    // Clipping is off by default, so every sample keeps its bits, NaN and subnormals included.
    if (sf_writef_float(file.get(), frames.data(), sf_count_t(clip.frames())) != sf_count_t(clip.frames())) {
        throw failure(path, file.get());
    }
    if (sf_close(file.release()) != 0) {
        throw std::runtime_error("cannot finish " + path);
    }
    addFormatExtensionSize(path);
}

} // namespace tamberly::tools
