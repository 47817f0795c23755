// tamberly-wav: the small audio utility behind the demo and the host tests.
//
//   tamberly-wav clip OUT.wav [--stereo]   write the built-in example clip; with --stereo the
//                                          right channel plays it backwards, so that every
//                                          host test can tell the two sides apart
//   tamberly-wav stats FILE...             one line per file: length, peak, channel correlation
//   tamberly-wav compare A.wav B.wav       exit 0 when both hold the same samples, bit for bit
//   tamberly-wav scope IN.wav OUT.ppm      draw the stereo field (mid up, side across)
#include "ExampleClip.h"
#include "Wav.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

using tamberly::tools::StereoClip;

namespace {

struct Summary {
    double seconds = 0.0;
    double peak = 0.0;        // largest magnitude of either channel
    double correlation = 1.0; // of the two channels over the whole file
    double sideToMid = 0.0;   // energy of (L-R)/2 over energy of (L+R)/2
    bool finite = true;
};

Summary summarise(const StereoClip& clip)
{
    Summary s;
    s.seconds = double(clip.frames()) / clip.sampleRate;
    double ll = 0.0, rr = 0.0, lr = 0.0, mid = 0.0, side = 0.0;
    for (std::size_t i = 0; i < clip.frames(); ++i) {
        const double l = clip.left[i], r = clip.right[i];
        if (!std::isfinite(l) || !std::isfinite(r)) {
            s.finite = false;
            continue;
        }
        s.peak = std::max({s.peak, std::abs(l), std::abs(r)});
        ll += l * l;
        rr += r * r;
        lr += l * r;
        mid += 0.25 * (l + r) * (l + r);
        side += 0.25 * (l - r) * (l - r);
    }
    s.correlation = (ll > 0.0 && rr > 0.0) ? lr / std::sqrt(ll * rr) : 0.0;
    s.sideToMid = mid > 0.0 ? side / mid : 0.0;
    return s;
}

std::string decibels(double ratio, double scale)
{
    if (ratio <= 0.0) {
        return "-inf";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", scale * std::log10(ratio));
    return text;
}

int stats(int count, char** paths)
{
    for (int i = 0; i < count; ++i) {
        const Summary s = summarise(tamberly::tools::readWav(paths[i]));
        std::printf("%s: %.2f s, peak %s dBFS, L/R correlation %.3f, side/mid %s dB%s\n", paths[i],
                    s.seconds, decibels(s.peak, 20.0).c_str(), s.correlation,
                    decibels(s.sideToMid, 10.0).c_str(), s.finite ? "" : ", NOT FINITE");
    }
    return 0;
}

int compare(const char* a, const char* b)
{
    const StereoClip x = tamberly::tools::readWav(a);
    const StereoClip y = tamberly::tools::readWav(b);
    if (x.frames() != y.frames() || x.sampleRate != y.sampleRate) {
        std::printf("differ: %zu frames at %.0f Hz against %zu frames at %.0f Hz\n", x.frames(),
                    x.sampleRate, y.frames(), y.sampleRate);
        return 1;
    }
    std::size_t differing = 0, first = 0;
    double largest = 0.0;
    for (std::size_t i = 0; i < x.frames(); ++i) {
        const float pairs[2][2] = {{x.left[i], y.left[i]}, {x.right[i], y.right[i]}};
        for (const auto& pair : pairs) {
            if (std::memcmp(&pair[0], &pair[1], sizeof(float)) != 0) {
                if (differing++ == 0) {
                    first = i;
                }
                largest = std::max(largest, std::abs(double(pair[0]) - double(pair[1])));
            }
        }
    }
    if (differing == 0) {
        std::printf("identical: %zu frames\n", x.frames());
        return 0;
    }
    std::printf("differ: %zu samples, first at frame %zu, largest difference %g\n", differing, first,
                largest);
    return 1;
}

// A goniometer: each frame is a point with the mid signal (L+R) upwards and the side signal
// (L-R) across. A mono signal is a vertical line; the wider the stereo image, the wider the
// cloud. Brightness grows with the logarithm of how many frames land on a pixel.
int scope(const char* in, const char* out)
{
    constexpr int size = 300;
    constexpr double fullScale = 0.75; // |L+R|/2 of this much reaches the edge
    const StereoClip clip = tamberly::tools::readWav(in);
    std::vector<std::uint32_t> hits(size * size, 0);
    for (std::size_t i = 0; i < clip.frames(); ++i) {
        const double mid = 0.5 * (double(clip.left[i]) + clip.right[i]);
        const double side = 0.5 * (double(clip.left[i]) - clip.right[i]);
        const int x = int(std::lround((side / fullScale + 1.0) * 0.5 * (size - 1)));
        const int y = int(std::lround((1.0 - mid / fullScale) * 0.5 * (size - 1)));
        // Two pixels square, so that a thin line (a mono signal) still shows.
        for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
                if (x + dx >= 0 && x + dx < size && y + dy >= 0 && y + dy < size) {
                    ++hits[std::size_t(y + dy) * size + std::size_t(x + dx)];
                }
            }
        }
    }
    const double most = double(*std::max_element(hits.begin(), hits.end()));
    std::string image = "P6\n" + std::to_string(size) + " " + std::to_string(size) + "\n255\n";
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const std::uint32_t n = hits[std::size_t(y) * size + std::size_t(x)];
            unsigned char rgb[3] = {0, 0, 0};
            const bool axis = x == size / 2 || y == size / 2 || x == y || x == size - 1 - y;
            if (axis) {
                rgb[0] = rgb[1] = rgb[2] = 60; // the mid and side axes and the L and R diagonals
            }
            if (n > 0) {
                const double level = 0.4 + 0.6 * std::log1p(double(n)) / std::log1p(most);
                rgb[0] = (unsigned char)(255 * level * level);
                rgb[1] = (unsigned char)(255 * level);
                rgb[2] = (unsigned char)(120 * level);
            }
            image.append(reinterpret_cast<const char*>(rgb), 3);
        }
    }
    std::ofstream file(out, std::ios::binary);
    file.write(image.data(), std::streamsize(image.size()));
    return file ? 0 : 2;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: tamberly-wav clip OUT.wav [--stereo]\n"
                 "       tamberly-wav stats FILE...\n"
                 "       tamberly-wav compare A.wav B.wav\n"
                 "       tamberly-wav scope IN.wav OUT.ppm\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    try {
        if (command == "clip" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "--stereo"))) {
            StereoClip clip = tamberly::tools::makeExampleClip();
            if (argc == 4) {
                std::reverse(clip.right.begin(), clip.right.end());
            }
            tamberly::tools::writeWav(argv[2], clip);
            return 0;
        }
        if (command == "stats" && argc >= 3) {
            return stats(argc - 2, argv + 2);
        }
        if (command == "compare" && argc == 4) {
            return compare(argv[2], argv[3]);
        }
        if (command == "scope" && argc == 4) {
            return scope(argv[2], argv[3]);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tamberly-wav: %s\n", error.what());
        return 2;
    }
    return usage();
}
