#include "ExampleClip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tamberly::tools {
namespace {

// A plucked string: a delay line one period long, filled with a burst of filtered noise and fed
// back through a two-point average (the string's damping) and a first-order all-pass that
// supplies the fractional part of the period, so every note is in tune.
class PluckedString {
public:
    PluckedString(double sampleRate, double frequency, double ringSeconds, double level,
                  std::uint32_t& noiseState)
    {
        const double period = sampleRate / frequency;
        const double whole = std::floor(period - 1.0);
        const double fraction = period - 0.5 - whole; // the average adds half a sample
        allpass_ = (1.0 - fraction) / (1.0 + fraction);
        line_.resize(std::size_t(whole));
        gain_ = std::pow(10.0, -3.0 / (ringSeconds * frequency));
        // Noise smoothed twice: a darker pick on the low strings, a brighter one on the high.
        const double brightness = std::clamp(frequency / 1200.0, 0.12, 0.45);
        double once = 0.0, twice = 0.0;
        for (double& sample : line_) {
            noiseState = noiseState * 1664525u + 1013904223u;
            const double noise = double(noiseState >> 8) / double(1u << 24) * 2.0 - 1.0;
            once += brightness * (noise - once);
            twice += brightness * (once - twice);
            sample = twice;
        }
        // Plucked a sixth of the way along the string: that notch in the harmonics is much of
        // what makes it sound picked rather than struck.
        const std::vector<double> burst = line_;
        const std::size_t pick = std::max<std::size_t>(1, burst.size() / 6);
        double peak = 0.0;
        for (std::size_t i = 0; i < burst.size(); ++i) {
            line_[i] = burst[i] - burst[(i + pick) % burst.size()];
            peak = std::max(peak, std::abs(line_[i]));
        }
        for (double& sample : line_) {
            sample *= peak > 0.0 ? level / peak : 0.0;
        }
    }

    double next()
    {
        const double delayed = line_[position_];
        const double averaged = 0.5 * (delayed + previous_);
        const double tuned = allpass_ * averaged + allpassIn_ - allpass_ * allpassOut_;
        allpassIn_ = averaged;
        allpassOut_ = tuned;
        previous_ = delayed;
        line_[position_] = gain_ * tuned;
        position_ = (position_ + 1) % line_.size();
        return delayed;
    }

    // The player's fretting hand lifts off: the string dies within a few tens of milliseconds.
    void mute() { gain_ = std::min(gain_, 0.9); }

private:
    std::vector<double> line_;
    std::size_t position_ = 0;
    double previous_ = 0.0;
    double allpass_ = 0.0;
    double allpassIn_ = 0.0;
    double allpassOut_ = 0.0;
    double gain_ = 0.0;
};

struct Note {
    double start; // seconds
    int midi;
    double level;
    bool releasesPrevious; // first note of a new chord: the old chord's strings are muted
};

double frequencyOf(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

std::vector<Note> score()
{
    // Eighth notes at 120 bpm, one bar per chord, bass note first.
    const int chords[4][8] = {
        {45, 52, 57, 60, 64, 60, 57, 52}, // A minor
        {41, 48, 53, 57, 60, 57, 53, 48}, // F
        {48, 55, 60, 64, 67, 64, 60, 55}, // C
        {43, 50, 55, 59, 62, 59, 55, 50}, // G
    };
    std::vector<Note> notes;
    double time = 0.05;
    for (const auto& chord : chords) {
        for (int step = 0; step < 8; ++step) {
            const double accent = step == 0 ? 1.0 : (step % 2 == 0 ? 0.8 : 0.65);
            notes.push_back({time, chord[step], accent, step == 0});
            time += 0.25;
        }
    }
    // The closing A minor, strummed downwards and left to ring.
    const int strum[6] = {45, 52, 57, 60, 64, 69};
    for (int i = 0; i < 6; ++i) {
        notes.push_back({time + 0.018 * i, strum[i], 0.85, i == 0});
    }
    return notes;
}

} // namespace

StereoClip makeExampleClip(double sampleRate)
{
    const std::vector<Note> notes = score();
    const double length = notes.back().start + 2.5;
    const std::size_t frames = std::size_t(length * sampleRate);

    std::vector<double> mix(frames, 0.0);
    std::vector<PluckedString> ringing;
    std::uint32_t noiseState = 12345u;
    std::size_t nextNote = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        while (nextNote < notes.size() && double(i) >= notes[nextNote].start * sampleRate) {
            const Note& note = notes[nextNote++];
            if (note.releasesPrevious) {
                for (PluckedString& string : ringing) {
                    string.mute();
                }
            }
            const double ring = 4.0 - 0.03 * (note.midi - 40); // low strings ring longer
            ringing.emplace_back(sampleRate, frequencyOf(note.midi), ring, note.level, noiseState);
        }
        double sum = 0.0;
        for (PluckedString& string : ringing) {
            sum += string.next();
        }
        mix[i] = sum;
    }

    double peak = 0.0;
    for (double v : mix) {
        peak = std::max(peak, std::abs(v));
    }
    const double scale = peak > 0.0 ? 0.5 / peak : 0.0; // -6 dBFS
    StereoClip clip;
    clip.sampleRate = sampleRate;
    clip.left.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        clip.left[i] = float(mix[i] * scale);
    }
    clip.right = clip.left;
    return clip;
}

} // namespace tamberly::tools
