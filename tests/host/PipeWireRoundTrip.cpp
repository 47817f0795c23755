// tamberly_pipewire_round_trip IN.wav [--SYMBOL X]... [--save OUT.wav]   (SYMBOL: a control's symbol)
//
// Plays IN.wav into the sink of a PipeWire filter-chain that hosts the plug-in, records the
// chain's output, and compares the recording bit for bit with the plug-in driven directly in
// blocks of the graph's quantum. Player and recorder are two filter nodes of this program, named
// tamberly-test-player (ports out_FL, out_FR) and tamberly-test-recorder (in_FL, in_FR); the
// test links them to the chain with pw-link while this program waits.
//
// The daemon is expected to run the graph from a freewheeling driver, which starts a cycle when
// the one before has finished rather than on a clock: a busy machine makes the run slower but
// cannot make a node miss a cycle. Every wait here counts cycles or watches for progress.
// Exit status: 0 equal, 1 different, 2 could not run.
#include "DirectRender.h"
#include "WaitWithProgress.h"
#include "Wav.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

using tamberly::tools::StereoClip;

struct Port {
    // pw_filter owns this memory; it holds nothing of ours.
    int unused;
};

struct Session {
    const StereoClip* clip = nullptr;
    pw_filter* player = nullptr;
    pw_filter* recorder = nullptr;
    Port* playerPorts[2] = {};
    Port* recorderPorts[2] = {};
    std::uint32_t quantum = 0;
    // Silent cycles both links must carry in a row before the clip starts: more than the
    // plug-in's silence timeout, so that it waits with its gate closed, as the reference will.
    std::uint64_t silentCycles = 0;

    // Player cycles, for the waits (progress, however slowly the graph runs).
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<std::uint32_t> otherQuantum{0};
    std::uint64_t playerRun = 0; // cycles in a row with both output buffers; player thread only
    std::atomic<bool> playing{false};
    std::size_t played = 0; // player thread only
    // Frames the recorder had kept when the first frames of the clip were played: nothing of the
    // clip can reach the recording before that frame.
    std::atomic<std::size_t> playbackStart{0};
    std::atomic<std::uint64_t> rewindsAtStart{0};

    // The recorder keeps every cycle from its first with both input buffers, so it is recording
    // before the player may start. Until playback starts it holds only silence, which it drops
    // (rewinds) when that fills the room kept for it; from then on every cycle must arrive.
    std::vector<float> recorded[2];
    std::size_t prerollRoom = 0;
    std::atomic<std::size_t> recordedFrames{0};
    std::atomic<std::uint64_t> recorderRun{0}; // cycles kept in a row
    std::atomic<std::uint64_t> rewinds{0};
    std::atomic<bool> lostCycle{false};
};

std::uint32_t cycleFrames(const spa_io_position* position)
{
    return position != nullptr ? std::uint32_t(position->clock.duration) : 0;
}

// Plays silence until both links have carried silentCycles cycles in a row, then the clip. It
// starts only at a cycle the recorder has already counted, so however the cycles fall, the
// recording begins before playback.
void playerProcess(void* data, spa_io_position* position)
{
    auto& s = *static_cast<Session*>(data);
    const std::uint32_t n = cycleFrames(position);
    float* out[2] = {static_cast<float*>(pw_filter_get_dsp_buffer(s.playerPorts[0], n)),
                     static_cast<float*>(pw_filter_get_dsp_buffer(s.playerPorts[1], n))};
    s.cycles.fetch_add(1);
    if (n != s.quantum) {
        s.otherQuantum.store(n);
    }
    const bool live = out[0] != nullptr && out[1] != nullptr;
    s.playerRun = live ? s.playerRun + 1 : 0;
    if (!s.playing.load()) {
        if (live && s.playerRun >= s.silentCycles && s.recorderRun.load() >= s.silentCycles) {
            s.rewindsAtStart.store(s.rewinds.load());
            s.playbackStart.store(s.recordedFrames.load());
            s.playing.store(true);
        }
    } else if (!live) {
        s.lostCycle.store(true);
    }
    const std::size_t total = s.clip->frames();
    const std::size_t count = s.playing.load() ? std::min<std::size_t>(n, total - std::min(total, s.played)) : 0;
    const float* sources[2] = {s.clip->left.data(), s.clip->right.data()};
    for (int c = 0; c < 2; ++c) {
        if (out[c] != nullptr) {
            std::copy_n(sources[c] + s.played, count, out[c]);
            std::fill(out[c] + count, out[c] + n, 0.0f);
        }
    }
    s.played += count;
}

void recorderProcess(void* data, spa_io_position* position)
{
    auto& s = *static_cast<Session*>(data);
    const std::uint32_t n = cycleFrames(position);
    const float* in[2] = {static_cast<const float*>(pw_filter_get_dsp_buffer(s.recorderPorts[0], n)),
                          static_cast<const float*>(pw_filter_get_dsp_buffer(s.recorderPorts[1], n))};
    const bool playing = s.playing.load();
    std::size_t at = s.recordedFrames.load();
    if (in[0] == nullptr || in[1] == nullptr || (!playing && at + n > s.prerollRoom)) {
        if (playing) {
            s.lostCycle.store(true);
            return;
        }
        // Nothing of the clip has been played: what is dropped is silence before it.
        s.rewinds.fetch_add(1);
        s.recorderRun.store(0);
        s.recordedFrames.store(0);
        if (in[0] == nullptr || in[1] == nullptr) {
            return;
        }
        at = 0;
    }
    const std::size_t count = std::min<std::size_t>(n, s.recorded[0].size() - at);
    for (int c = 0; c < 2; ++c) {
        std::copy_n(in[c], count, s.recorded[c].begin() + std::ptrdiff_t(at));
    }
    s.recordedFrames.store(at + count);
    s.recorderRun.store(s.recorderRun.load() + 1);
}

const pw_filter_events kPlayerEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.process = playerProcess;
    return events;
}();

const pw_filter_events kRecorderEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.process = recorderProcess;
    return events;
}();

pw_filter* makeFilter(pw_loop* loop, const char* name, const pw_filter_events* events, Session& s,
                      spa_direction direction, const char* prefix, Port** ports)
{
    pw_filter* filter = pw_filter_new_simple(
        loop, name,
        pw_properties_new(PW_KEY_NODE_NAME, name, PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter",
                          PW_KEY_MEDIA_ROLE, "DSP", nullptr),
        events, &s);
    const char* channels[2] = {"FL", "FR"};
    for (int c = 0; c < 2; ++c) {
        ports[c] = static_cast<Port*>(pw_filter_add_port(
            filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(Port),
            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                              (std::string(prefix) + channels[c]).c_str(), nullptr),
            nullptr, 0));
    }
    if (pw_filter_connect(filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        std::fprintf(stderr, "cannot connect %s to PipeWire\n", name);
        return nullptr;
    }
    return filter;
}

using tamberly::test::waitWithProgress;

// The first frame in which either channel is not +0 or -0, or `frames` if there is none.
std::size_t firstSound(const std::vector<float>& left, const std::vector<float>& right, std::size_t frames)
{
    for (std::size_t i = 0; i < frames; ++i) {
        if (left[i] != 0.0f || right[i] != 0.0f) {
            return i;
        }
    }
    return frames;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s IN.wav [--SYMBOL X]... [--save OUT.wav]\n", argv[0]);
        return 2;
    }
    tamberly::test::HostBehaviour behaviour; // filter-chain sets its controls before activate
    const char* savePath = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (hasValue && tamberly::test::readControlOption(option.c_str(), argv[i + 1], behaviour)) {
            ++i;
        } else if (option == "--save" && hasValue) {
            savePath = argv[++i];
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    StereoClip clip;
    try {
        clip = tamberly::tools::readWav(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }

    // The daemon's graph runs at 48 kHz (the test's configuration), so nothing is resampled.
    if (clip.sampleRate != 48000.0) {
        std::fprintf(stderr, "the clip runs at %.0f Hz, the graph at 48000 Hz\n", clip.sampleRate);
        return 2;
    }
    pw_init(&argc, &argv);
    Session s;
    s.clip = &clip;
    s.quantum = 1024;
    s.silentCycles = std::uint64_t(clip.sampleRate) / s.quantum + 1;
    // Room for the silence before the clip, then the clip and the chain's own latency (whole
    // cycles) after it.
    const std::size_t slack = 8 * s.quantum;
    s.prerollRoom = 2 * s.silentCycles * s.quantum;
    s.recorded[0].assign(s.prerollRoom + clip.frames() + slack, 0.0f);
    s.recorded[1].assign(s.prerollRoom + clip.frames() + slack, 0.0f);

    pw_thread_loop* loop = pw_thread_loop_new("tamberly-round-trip", nullptr);
    pw_thread_loop_lock(loop);
    s.player = makeFilter(pw_thread_loop_get_loop(loop), "tamberly-test-player", &kPlayerEvents, s,
                          SPA_DIRECTION_OUTPUT, "out_", s.playerPorts);
    s.recorder = makeFilter(pw_thread_loop_get_loop(loop), "tamberly-test-recorder", &kRecorderEvents, s,
                            SPA_DIRECTION_INPUT, "in_", s.recorderPorts);
    pw_thread_loop_unlock(loop);
    if (s.player == nullptr || s.recorder == nullptr || pw_thread_loop_start(loop) < 0) {
        return 2;
    }
    std::printf("tamberly-test-player and tamberly-test-recorder are waiting for their links\n");
    std::fflush(stdout);

    const auto cyclesNow = [&s] { return s.cycles.load(); };
    // No cycles run before the links exist, so the first wait has no stall limit of its own:
    // the test's timeout covers a link that never comes.
    while (s.cycles.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool complete = waitWithProgress(
        [&s] { return s.lostCycle.load() || s.recordedFrames.load() >= s.recorded[0].size(); }, cyclesNow,
        std::chrono::seconds(60));

    pw_thread_loop_lock(loop);
    pw_filter_destroy(s.recorder);
    pw_filter_destroy(s.player);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    pw_thread_loop_destroy(loop);
    pw_deinit();
    if (!complete) {
        std::fprintf(stderr, "the graph stopped running after %llu cycles (%s, %zu frames recorded)\n",
                     static_cast<unsigned long long>(s.cycles.load()),
                     s.playing.load() ? "playing" : "the links did not all carry data", s.recordedFrames.load());
        return 2;
    }
    if (s.lostCycle.load() || s.rewinds.load() != s.rewindsAtStart.load()) {
        std::fprintf(stderr, "a link carried no buffer in a cycle after playback had started\n");
        return 2;
    }
    if (s.otherQuantum.load() != 0) {
        std::fprintf(stderr, "a cycle of %u frames: the graph must run at a quantum of %u\n", s.otherQuantum.load(),
                     s.quantum);
        return 2;
    }

    // The clip cannot reach the recording before playbackStart, and the chain may hold the
    // signal for whole cycles: the recording's first sound comes that many whole cycles after
    // the direct render's, counted from playbackStart.
    behaviour.blockFrames = s.quantum;
    behaviour.prerollFrames = std::uint64_t(clip.sampleRate); // 1 s, in whole blocks
    const StereoClip expected = tamberly::test::renderDirect(clip, behaviour);
    const std::size_t start = s.playbackStart.load();
    const std::size_t heardStart = firstSound(s.recorded[0], s.recorded[1], s.recorded[0].size());
    const std::size_t expectedStart = firstSound(expected.left, expected.right, expected.frames());
    if (expectedStart == expected.frames() || heardStart < start + expectedStart ||
        (heardStart - start - expectedStart) % s.quantum != 0 || heardStart - start - expectedStart > slack) {
        std::fprintf(stderr, "the recording's first sound is at frame %zu, playback started at its frame %zu, the "
                     "direct render's first sound is at %zu: not whole cycles apart\n", heardStart, start,
                     expectedStart);
        return 1;
    }
    const std::ptrdiff_t lead = std::ptrdiff_t(heardStart - expectedStart);
    StereoClip heard;
    heard.sampleRate = clip.sampleRate;
    heard.left.assign(s.recorded[0].begin() + lead, s.recorded[0].begin() + lead + std::ptrdiff_t(clip.frames()));
    heard.right.assign(s.recorded[1].begin() + lead, s.recorded[1].begin() + lead + std::ptrdiff_t(clip.frames()));
    if (savePath != nullptr) {
        tamberly::tools::writeWav(savePath, heard);
    }
    std::size_t differing = 0, first = 0;
    for (std::size_t i = 0; i < clip.frames(); ++i) {
        const bool same = std::memcmp(&heard.left[i], &expected.left[i], sizeof(float)) == 0 &&
                          std::memcmp(&heard.right[i], &expected.right[i], sizeof(float)) == 0;
        if (!same && differing++ == 0) {
            first = i;
        }
    }
    std::printf("PipeWire filter-chain at a quantum of %u, freewheeling: %zu frames, %zu differ from the direct "
                "render (playback from the recording's frame %zu, the chain's latency %td frames)\n", s.quantum, clip.frames(),
                differing, start, lead - std::ptrdiff_t(start));
    if (differing != 0) {
        std::printf("first difference at frame %zu: heard %.9g %.9g, expected %.9g %.9g\n", first,
                    heard.left[first], heard.right[first], expected.left[first], expected.right[first]);
        return 1;
    }
    return 0;
}
