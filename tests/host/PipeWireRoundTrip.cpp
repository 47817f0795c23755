// tamberly_pipewire_round_trip IN.wav [--SYMBOL X]... [--save OUT.wav]   (SYMBOL: a control's symbol)
//
// Plays IN.wav into the sink of a PipeWire filter-chain that hosts the plug-in, records the
// chain's output, and compares the recording bit for bit with the plug-in driven directly in
// blocks of the graph's quantum. The player is a stream of this program named
// tamberly-test-player (once the test has given it a port per channel: output_FL, output_FR),
// the recorder a filter named tamberly-test-recorder (in_FL, in_FR); the test links them to the
// chain with pw-link while this program waits, and sends SIGUSR1 once every link is active and
// every node running.
//
// The player drives the graph, and this program starts each cycle only when the graph reports
// the one before done, the chain's and the recorder's part included: a busy machine makes the
// run slower but cannot make a node miss a cycle or two cycles overlap (a clock of its own or a
// freewheeling driver would start the next cycle while a late client still runs the last). Every
// wait here counts cycles or watches for progress.
// Exit status: 0 equal, 1 different, 2 could not run.
#include "DirectRender.h"
#include "WaitWithProgress.h"
#include "Wav.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <pipewire/stream.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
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
    pw_stream* player = nullptr;
    pw_filter* recorder = nullptr;
    Port* recorderPorts[2] = {};
    std::uint32_t quantum = 0;
    // Silent cycles both links must carry in a row before the clip starts: more than the
    // plug-in's silence timeout, so that it waits with its gate closed, as the reference will.
    std::uint64_t silentCycles = 0;

    // Player cycles, for the waits (progress, however slowly the graph runs).
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<std::uint32_t> otherQuantum{0};
    // Set when the test has seen every link active and every node running: until then a link may
    // still be joining the graph, and the chain's streams may still pause and reset the plug-in.
    std::atomic<bool> armed{false};

    // Player thread only: armed cycles in a row with both output buffers, frames of the clip
    // played.
    std::uint64_t playerRun = 0;
    std::size_t played = 0;
    std::atomic<bool> playing{false};
    // Frames the recorder had kept when the first frames of the clip were played: nothing of the
    // clip can reach the recording before that frame.
    std::atomic<std::size_t> playbackStart{0};

    // The recorder keeps every cycle from its first with both input buffers, so it is recording
    // before the player may start. Until playback starts it keeps only silence: a cycle with
    // sound or without buffers starts it again, and so does running out of the room kept for it.
    std::vector<float> recorded[2];
    std::size_t prerollRoom = 0;
    std::atomic<std::size_t> recordedFrames{0};
    std::atomic<std::uint64_t> recorderRun{0}; // cycles kept in a row
    std::atomic<std::uint64_t> recorderCycle{0}; // the player's count when the recorder last ran

    // The clock: whether the player streams, cycles the graph reported done, times it streamed
    // again after a pause.
    std::atomic<bool> streaming{false};
    std::atomic<std::uint64_t> cyclesDone{0};
    std::atomic<std::uint64_t> resumes{0};
    std::mutex cycleMutex;
    std::condition_variable cycleDone;

    // A cycle that did not reach the player or the recorder after playback began, if one did.
    std::atomic<const char*> gap{nullptr};
};

std::uint32_t cycleFrames(const spa_io_position* position)
{
    return position != nullptr ? std::uint32_t(position->clock.duration) : 0;
}

// Plays silence until, once armed, both links have carried silentCycles cycles in a row, then
// the clip. It starts only at a cycle the recorder has already counted, so however the cycles
// fall, the recording begins before playback.
void playerProcess(void* data)
{
    auto& s = *static_cast<Session*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(s.player);
    spa_buffer* planes = buffer != nullptr ? buffer->buffer : nullptr;
    const bool planar = planes != nullptr && planes->n_datas == 2 && planes->datas[0].data != nullptr &&
                        planes->datas[1].data != nullptr;
    const std::uint32_t room = planar ? std::min(planes->datas[0].maxsize, planes->datas[1].maxsize) / 4 : 0;
    const std::uint32_t n = buffer != nullptr && buffer->requested != 0 ? std::uint32_t(buffer->requested) : s.quantum;
    float* out[2] = {planar && n <= room ? static_cast<float*>(planes->datas[0].data) : nullptr,
                     planar && n <= room ? static_cast<float*>(planes->datas[1].data) : nullptr};
    s.cycles.fetch_add(1);
    if (n != s.quantum) {
        s.otherQuantum.store(n);
    }
    const bool live = out[0] != nullptr && out[1] != nullptr;
    // The recorder ran in the cycle before this one.
    const std::uint64_t cycle = s.cycles.load();
    const bool follows = s.recorderCycle.load() + 1 == cycle;
    s.playerRun = live && s.armed.load() ? s.playerRun + 1 : 0;
    if (!s.playing.load()) {
        if (s.playerRun >= s.silentCycles && s.recorderRun.load() >= s.silentCycles) {
            s.playbackStart.store(s.recordedFrames.load());
            s.playing.store(true);
        }
    } else if (!live) {
        s.gap.store("the player had no buffers in a cycle");
    } else if (!follows) {
        s.gap.store("the graph ran a cycle without the player");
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
    if (buffer != nullptr) {
        for (std::uint32_t c = 0; out[0] != nullptr && c < 2; ++c) {
            planes->datas[c].chunk->offset = 0;
            planes->datas[c].chunk->stride = sizeof(float);
            planes->datas[c].chunk->size = n * sizeof(float);
        }
        pw_stream_queue_buffer(s.player, buffer);
    }
}

void recorderProcess(void* data, spa_io_position* position)
{
    auto& s = *static_cast<Session*>(data);
    const std::uint32_t n = cycleFrames(position);
    const float* in[2] = {static_cast<const float*>(pw_filter_get_dsp_buffer(s.recorderPorts[0], n)),
                          static_cast<const float*>(pw_filter_get_dsp_buffer(s.recorderPorts[1], n))};
    // The player ran in this cycle and in none since the recorder's last.
    const std::uint64_t cycle = s.cycles.load();
    const bool follows = cycle == s.recorderCycle.load() + 1;
    s.recorderCycle.store(cycle);
    const bool playing = s.playing.load();
    const bool live = in[0] != nullptr && in[1] != nullptr;
    std::size_t at = s.recordedFrames.load();
    if (playing) {
        if (!live) {
            s.gap.store("the recorder had no buffers in a cycle");
            return;
        }
        if (!follows) {
            s.gap.store("the graph ran a cycle without the recorder");
        }
    } else {
        const auto sounds = [n](const float* x) { return std::any_of(x, x + n, [](float v) { return v != 0.0f; }); };
        if (!live || at + n > s.prerollRoom || sounds(in[0]) || sounds(in[1])) {
            // Nothing of the clip has been played: what is dropped is before it.
            s.recorderRun.store(0);
            s.recordedFrames.store(0);
            if (!live) {
                return;
            }
            at = 0;
        }
    }
    const std::size_t count = std::min<std::size_t>(n, s.recorded[0].size() - at);
    for (int c = 0; c < 2; ++c) {
        std::copy_n(in[c], count, s.recorded[c].begin() + std::ptrdiff_t(at));
    }
    s.recordedFrames.store(at + count);
    s.recorderRun.store(s.recorderRun.load() + 1);
}

// The player drives the graph: each cycle starts when this program triggers it, and the next is
// triggered only when the graph reports the cycle done, player, chain and recorder alike.
void playerCycleDone(void* data)
{
    auto& s = *static_cast<Session*>(data);
    {
        std::lock_guard<std::mutex> lock(s.cycleMutex);
        s.cyclesDone.fetch_add(1);
    }
    s.cycleDone.notify_one();
}

// A stream that pauses drops the cycle in flight, whose completion then never comes: each time
// it streams again, the clock starts a cycle anew.
void playerState(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto& s = *static_cast<Session*>(data);
    {
        std::lock_guard<std::mutex> lock(s.cycleMutex);
        s.streaming.store(state == PW_STREAM_STATE_STREAMING);
        if (state == PW_STREAM_STATE_STREAMING) {
            s.resumes.fetch_add(1);
        }
    }
    s.cycleDone.notify_one();
}

const pw_stream_events kPlayerEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = playerState;
    events.process = playerProcess;
    events.trigger_done = playerCycleDone;
    return events;
}();

const pw_filter_events kRecorderEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.process = recorderProcess;
    return events;
}();

// The recorder: a filter with one input port per channel.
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

// The player: a stream of two planar float channels at the graph's rate, which drives the graph.
pw_stream* makePlayer(pw_loop* loop, Session& s)
{
    pw_stream* stream = pw_stream_new_simple(
        loop, "tamberly-test-player",
        pw_properties_new(PW_KEY_NODE_NAME, "tamberly-test-player", PW_KEY_MEDIA_TYPE, "Audio",
                          PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Production", nullptr),
        &kPlayerEvents, &s);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    std::uint8_t pod[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof(pod));
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        std::fprintf(stderr, "cannot connect tamberly-test-player to PipeWire\n");
        return nullptr;
    }
    return stream;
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

// SIGUSR1: the test has seen all four links active and all four nodes running.
std::atomic<bool> linksActive{false};
void onLinksActive(int) { linksActive.store(true); }

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGUSR1, onLinksActive);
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
    s.player = makePlayer(pw_thread_loop_get_loop(loop), s);
    s.recorder = makeFilter(pw_thread_loop_get_loop(loop), "tamberly-test-recorder", &kRecorderEvents, s,
                            SPA_DIRECTION_INPUT, "in_", s.recorderPorts);
    pw_thread_loop_unlock(loop);
    if (s.player == nullptr || s.recorder == nullptr || pw_thread_loop_start(loop) < 0) {
        return 2;
    }
    // The graph's clock: one cycle at a time, the next once the graph reports the last one done
    // (or the stream has paused and streams again). While the links are still being made, a
    // cycle can also vanish with the graph's reconfiguration, so until the round trip is armed a
    // cycle not done within 100 ms is followed by another; from then on the graph stays as it
    // is and nothing is started against a time limit, so no two cycles can overlap.
    std::atomic<bool> stopClock{false};
    std::thread clock([&] {
        std::unique_lock<std::mutex> lock(s.cycleMutex);
        while (!stopClock.load()) {
            if (!s.streaming.load()) {
                s.cycleDone.wait(lock, [&] { return s.streaming.load() || stopClock.load(); });
                continue;
            }
            const std::uint64_t done = s.cyclesDone.load(), resumes = s.resumes.load();
            lock.unlock();
            pw_thread_loop_lock(loop);
            pw_stream_trigger_process(s.player);
            pw_thread_loop_unlock(loop);
            lock.lock();
            const auto next = [&] {
                return s.cyclesDone.load() != done || s.resumes.load() != resumes || stopClock.load();
            };
            if (s.armed.load()) {
                s.cycleDone.wait(lock, next);
            } else {
                s.cycleDone.wait_for(lock, std::chrono::milliseconds(100), next);
            }
        }
    });
    const auto stopTheClock = [&] {
        {
            std::lock_guard<std::mutex> lock(s.cycleMutex);
            stopClock.store(true);
        }
        s.cycleDone.notify_one();
        clock.join();
    };
    std::printf("tamberly-test-player and tamberly-test-recorder are waiting for their links\n");
    std::fflush(stdout);

    const auto cyclesNow = [&s] { return s.cycles.load(); };
    // No cycles run before the links exist, so the first wait has no stall limit of its own:
    // the test's timeout covers a link that never comes.
    while (s.cycles.load() == 0 || !linksActive.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    s.armed.store(true);
    // The chain's output must fall silent before the clip, and the recording then fill: many
    // times the cycles that takes is a limit, so that a chain that never falls silent fails.
    const std::uint64_t limit = s.cycles.load() + 20 * (s.recorded[0].size() / s.quantum + s.silentCycles);
    const bool complete = waitWithProgress(
        [&] {
            return s.gap.load() != nullptr || s.cycles.load() > limit ||
                   s.recordedFrames.load() >= s.recorded[0].size();
        },
        cyclesNow, std::chrono::seconds(60)) && s.gap.load() == nullptr && s.cycles.load() <= limit;

    stopTheClock();
    pw_thread_loop_lock(loop);
    pw_filter_destroy(s.recorder);
    pw_stream_destroy(s.player);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    pw_thread_loop_destroy(loop);
    pw_deinit();
    if (!complete) {
        const char* gap = s.gap.load();
        std::fprintf(stderr, "no complete recording after %llu cycles (%zu frames): %s\n",
                     static_cast<unsigned long long>(s.cycles.load()), s.recordedFrames.load(),
                     gap != nullptr       ? gap
                     : s.playing.load()   ? "the graph stopped running"
                     : s.cycles.load() > limit ? "the chain's output did not stay silent before the clip"
                                               : "the graph stopped before the clip");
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
    std::printf("PipeWire filter-chain at a quantum of %u, a cycle at a time: %zu frames, %zu differ from the direct "
                "render (playback from the recording's frame %zu, the chain's latency %td frames)\n", s.quantum,
                clip.frames(), differing, start, lead - std::ptrdiff_t(start));
    if (differing != 0) {
        std::printf("first difference at frame %zu: heard %.9g %.9g, expected %.9g %.9g\n", first,
                    heard.left[first], heard.right[first], expected.left[first], expected.right[first]);
        return 1;
    }
    return 0;
}
