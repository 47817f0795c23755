#include "Wav.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tamberly::tools {
namespace {

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

void put32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(char((v >> (8 * i)) & 0xff));
    }
}

void put16(std::string& out, std::uint16_t v)
{
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xfffe;

} // namespace

StereoClip readWav(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    auto fail = [&](const std::string& why) { return std::runtime_error(path + ": " + why); };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw fail("not a RIFF WAVE file");
    }

    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
        const unsigned char* chunk = bytes.data() + pos;
        const std::size_t size = le32(chunk + 4);
        const std::size_t available = bytes.size() - pos - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && size <= available) {
            format = le16(chunk + 8);
            channels = le16(chunk + 10);
            rate = le32(chunk + 12);
            bits = le16(chunk + 22);
            if (format == kFormatExtensible && size >= 40) {
                format = le16(chunk + 8 + 24); // first two bytes of the sub-format GUID
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            // Writers that stream may leave the size unset; take what the file holds.
            dataSize = (size == 0 || size > available) ? available : size;
            break;
        }
        pos += 8 + size + (size & 1);
    }
    if (data == nullptr || channels == 0) {
        throw fail("no fmt or data chunk");
    }
    if (channels > 2) {
        throw fail("more than two channels");
    }
    const bool isFloat = format == kFormatFloat && bits == 32;
    const bool isPcm = format == kFormatPcm && (bits == 16 || bits == 24 || bits == 32);
    if (!isFloat && !isPcm) {
        throw fail("unsupported sample format " + std::to_string(format) + "/" + std::to_string(bits));
    }

    StereoClip clip;
    clip.sampleRate = rate;
    const std::size_t bytesPerSample = bits / 8;
    const std::size_t frames = dataSize / (bytesPerSample * channels);
    clip.left.resize(frames);
    clip.right.resize(frames);
    auto sample = [&](const unsigned char* p) -> float {
        if (isFloat) {
            const std::uint32_t pattern = le32(p);
            float value;
            std::memcpy(&value, &pattern, sizeof value);
            return value;
        }
        if (bits == 16) {
            return float(std::int16_t(le16(p))) / 32768.0f;
        }
        if (bits == 24) {
            const std::int32_t v = std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 |
                                               std::uint32_t(p[2]) << 24) >> 8;
            return float(v) / 8388608.0f;
        }
        return float(double(std::int32_t(le32(p))) / 2147483648.0);
    };
    for (std::size_t i = 0; i < frames; ++i) {
        const unsigned char* frame = data + i * bytesPerSample * channels;
        clip.left[i] = sample(frame);
        clip.right[i] = channels == 2 ? sample(frame + bytesPerSample) : clip.left[i];
    }
    return clip;
}

void writeWav(const std::string& path, const StereoClip& clip)
{
    const std::uint32_t frames = std::uint32_t(clip.frames());
    const std::uint32_t dataSize = frames * 2 * 4;
    std::string out;
    out.reserve(56 + dataSize);
    out += "RIFF";
    put32(out, 48 + dataSize);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, kFormatFloat);
    put16(out, 2);
    put32(out, std::uint32_t(clip.sampleRate));
    put32(out, std::uint32_t(clip.sampleRate) * 8);
    put16(out, 8);
    put16(out, 32);
    out += "fact";
    put32(out, 4);
    put32(out, frames);
    out += "data";
    put32(out, dataSize);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (float v : {clip.left[i], clip.right[i]}) {
            std::uint32_t pattern;
            std::memcpy(&pattern, &v, sizeof pattern);
            put32(out, pattern);
        }
    }
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), std::streamsize(out.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace tamberly::tools
