// tamberly-wav: the small audio utility behind the demo and the host tests.
//
//   tamberly-wav clip OUT.wav [--stereo]   write the built-in example clip; with --stereo the
//                                          right channel plays it backwards, so that every
//                                          host test can tell the two sides apart
//   tamberly-wav clicks OUT.wav SECONDS    a click every 20 ms (the delay times, click by click)
//   tamberly-wav noise OUT.wav SECONDS     white noise (the comb's notches)
//   tamberly-wav stats FILE...             one line per file: length, peak, channel correlation
//   tamberly-wav compare A.wav B.wav       exit 0 when both hold the same samples, bit for bit
#include "ExampleClip.h"
#include "TestSignals.h"
#include "Wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

using tamberly::tools::StereoClip;

namespace {

struct Summary {
    double seconds = 0.0;
    double peak = 0.0;        // largest magnitude of either channel
    double rms = 0.0;         // of both channels together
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
    s.rms = clip.frames() > 0 ? std::sqrt((ll + rr) / (2.0 * double(clip.frames()))) : 0.0;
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
        std::printf("%s: %.2f s, peak %s dBFS, RMS %s dBFS, L/R correlation %.3f, side/mid %s dB%s\n",
                    paths[i], s.seconds, decibels(s.peak, 20.0).c_str(), decibels(s.rms, 20.0).c_str(),
                    s.correlation,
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

int usage()
{
    std::fprintf(stderr,
                 "usage: tamberly-wav clip OUT.wav [--stereo]\n"
                 "       tamberly-wav clicks OUT.wav SECONDS\n"
                 "       tamberly-wav noise OUT.wav SECONDS\n"
                 "       tamberly-wav stats FILE...\n"
                 "       tamberly-wav compare A.wav B.wav\n");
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
        if ((command == "clicks" || command == "noise") && argc == 4) {
            const double seconds = std::strtod(argv[3], nullptr);
            if (!(seconds > 0.0 && seconds <= 600.0)) {
                return usage();
            }
            tamberly::tools::writeWav(argv[2], command == "clicks"
                                                   ? tamberly::tools::makeClickTrain(seconds, 0.02)
                                                   : tamberly::tools::makeWhiteNoise(seconds));
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tamberly-wav: %s\n", error.what());
        return 2;
    }
    return usage();
}
