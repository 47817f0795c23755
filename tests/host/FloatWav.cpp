/*
 * Writes and reads stereo float WAV files without converting a sample, so the bits survive the
 * trip. The writer builds the whole file in memory, chunk by chunk, and writes it out in one go.
 * The reader loads the whole file, then walks its chunks in order, skips those it does not know
 * and returns at the first data chunk, which must follow the format chunk.
 */
#include "FloatWav.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tamberly::test {

namespace {

constexpr std::uint16_t kIeeeFloat = 3;

// WAV is little-endian; so are both architectures this runs on.
template <typename T>
void put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T get(const std::string& in, std::size_t at)
{
    if (at + sizeof(T) > in.size()) {
        throw std::runtime_error("truncated WAV file");
    }
    // Copied bytewise because the offset need not be aligned for T.
    T value;
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}

} // namespace

void writeFloatWav(const std::string& path, const StereoClip& clip)
{
    const std::uint32_t frames = static_cast<std::uint32_t>(clip.left.size());
    const std::uint32_t dataBytes = frames * 8;
    std::string out = "RIFF";
    // Counts everything after this field: the WAVE tag, then each chunk with its 8-byte header.
    // One frame gives 50 + 8 = 58, in a file of 66 bytes.
    put<std::uint32_t>(out, 4 + (8 + 18) + (8 + 4) + (8 + dataBytes));
    out += "WAVEfmt ";
    put<std::uint32_t>(out, 18);
    put<std::uint16_t>(out, kIeeeFloat);
    put<std::uint16_t>(out, 2);
    put<std::uint32_t>(out, clip.rate);
    put<std::uint32_t>(out, clip.rate * 8);
    put<std::uint16_t>(out, 8);
    put<std::uint16_t>(out, 32);
    // An empty format extension; this field is what makes the chunk 18 bytes instead of 16.
    put<std::uint16_t>(out, 0);
    out += "fact";
    put<std::uint32_t>(out, 4);
    put<std::uint32_t>(out, frames);
    out += "data";
    put<std::uint32_t>(out, dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        put(out, clip.left[i]);
        put(out, clip.right[i]);
    }
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // A failed open also leaves the stream in a failed state, so it is caught here too.
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

StereoClip readFloatWav(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    const std::string in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (in.compare(0, 4, "RIFF") != 0 || in.compare(8, 4, "WAVE") != 0) {
        throw std::runtime_error(path + " is not a WAV file");
    }
    StereoClip clip;
    bool haveFormat = false;
    for (std::size_t at = 12; at + 8 <= in.size();) {
        const std::string id = in.substr(at, 4);
        const std::uint32_t size = get<std::uint32_t>(in, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            if (get<std::uint16_t>(in, body) != kIeeeFloat || get<std::uint16_t>(in, body + 2) != 2 ||
                get<std::uint16_t>(in, body + 14) != 32) {
                throw std::runtime_error(path + " is not two-channel 32-bit float");
            }
            clip.rate = get<std::uint32_t>(in, body + 4);
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat) {
                throw std::runtime_error(path + ": data before format");
            }
            // Whole frames only: a size of 20 yields 2. A size that reaches past the end of the
            // file makes get throw.
            for (std::size_t frame = 0; frame < size / 8; ++frame) {
                clip.left.push_back(get<float>(in, body + 8 * frame));
                clip.right.push_back(get<float>(in, body + 8 * frame + 4));
            }
            return clip;
        }
        // Chunks are padded to an even length that their size leaves out: a body at 20 of size 5
        // puts the next chunk at 26.
        at = body + size + (size & 1);
    }
    throw std::runtime_error(path + " has no data chunk");
}

} // namespace tamberly::test
