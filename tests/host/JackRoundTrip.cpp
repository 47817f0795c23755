// tamberly_jack_round_trip PLUGIN_CLIENT IN.wav [--SYMBOL X]... [--controls-after-activate]
//                          [--save OUT.wav]           (SYMBOL: any control port's symbol)
// tamberly_jack_round_trip --answers CLIENT           (exit 0 once the server takes clients)
//
// Plays IN.wav into the in_left/in_right ports of a JACK client that hosts the plug-in (jalv),
// records its out_left/out_right ports (as clients PLUGIN_CLIENT-player and -recorder), and
// compares the recording bit for bit with the plug-in driven directly in blocks of the server's
// period. Player and recorder are two clients, so the graph runs player -> plug-in -> recorder
// within each cycle, without a feedback delay.
//
// The server is switched to freewheel before playback: it then starts each cycle only when every
// client has finished the one before, instead of on a clock, so a busy machine makes the run
// slower but can never make a client miss a cycle. Every wait below counts cycles or watches for
// progress, never wall time against a budget.
// Exit status: 0 equal, 1 different, 2 could not run.
#include "DirectRender.h"
#include "WaitWithProgress.h"
#include "Wav.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

using tamberly::tools::StereoClip;

struct Session {
    const StereoClip* clip = nullptr;
    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;
    jack_port_t* playerPorts[2] = {};
    jack_port_t* recorderPorts[2] = {};

    std::atomic<bool> freewheeling{false};
    std::atomic<std::uint64_t> cycles{0}; // player cycles, for waits measured in audio time
    std::atomic<bool> armed{false};
    std::atomic<bool> playing{false};
    std::size_t played = 0; // player thread only
    std::atomic<std::uint64_t> startCycle{0};

    // The recorder keeps every cycle from arming on, with the number of its first cycle, so that
    // the recording can be lined up with the start of playback afterwards. The player counts the
    // cycles; within a cycle it runs before the recorder, so both see the same number, and it
    // starts playing in the cycle after the recorder's first.
    std::vector<float> recorded[2];
    std::atomic<std::size_t> recordedFrames{0};
    std::atomic<bool> recording{false};
    std::uint64_t firstRecordedCycle = 0;
    std::atomic<int> xruns{0};
};

int playerProcess(jack_nframes_t n, void* arg)
{
    auto& s = *static_cast<Session*>(arg);
    float* out[2] = {static_cast<float*>(jack_port_get_buffer(s.playerPorts[0], n)),
                     static_cast<float*>(jack_port_get_buffer(s.playerPorts[1], n))};
    s.cycles.fetch_add(1);
    // Playback starts only at a cycle after one the recorder has kept, so however the cycles
    // fall the recording begins before it.
    if (s.armed.load() && !s.playing.load() && s.recording.load()) {
        s.startCycle.store(s.cycles.load());
        s.playing.store(true);
    }
    const std::size_t total = s.clip->frames();
    const std::size_t count = s.playing.load() ? std::min<std::size_t>(n, total - std::min(total, s.played)) : 0;
    const float* sources[2] = {s.clip->left.data(), s.clip->right.data()};
    for (int c = 0; c < 2; ++c) {
        std::copy_n(sources[c] + s.played, count, out[c]);
        std::fill(out[c] + count, out[c] + n, 0.0f);
    }
    s.played += count;
    return 0;
}

int recorderProcess(jack_nframes_t n, void* arg)
{
    auto& s = *static_cast<Session*>(arg);
    if (!s.armed.load()) {
        return 0;
    }
    if (!s.recording.load()) {
        s.firstRecordedCycle = s.cycles.load();
        s.recording.store(true);
    }
    const std::size_t at = s.recordedFrames.load();
    const std::size_t count = std::min<std::size_t>(n, s.recorded[0].size() - at);
    for (int c = 0; c < 2; ++c) {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(s.recorderPorts[c], n));
        std::copy_n(in, count, s.recorded[c].begin() + std::ptrdiff_t(at));
    }
    s.recordedFrames.store(at + count);
    return 0;
}

int onXrun(void* arg)
{
    ++static_cast<Session*>(arg)->xruns;
    return 0;
}

void onFreewheel(int starting, void* arg)
{
    static_cast<Session*>(arg)->freewheeling.store(starting != 0);
}

using tamberly::test::waitWithProgress;

jack_client_t* openClient(const char* name)
{
    jack_status_t status;
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "cannot open JACK client %s (status 0x%x)\n", name, unsigned(status));
    }
    return client;
}

// jalv registers its ports once it has loaded the plug-in; a loaded machine can take long.
bool waitForPort(jack_client_t* client, const std::string& name)
{
    for (int i = 0; i < 2400; ++i) {
        if (jack_port_by_name(client, name.c_str()) != nullptr) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "port %s did not appear\n", name.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // --answers CLIENT: whether the server answers a client, for the test to wait on it.
    if (argc == 3 && std::string(argv[1]) == "--answers") {
        jack_status_t status;
        jack_client_t* probe = jack_client_open((std::string(argv[2]) + "-probe").c_str(), JackNoStartServer, &status);
        if (probe != nullptr) {
            jack_client_close(probe);
        }
        return probe != nullptr ? 0 : 1;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PLUGIN_CLIENT IN.wav [options]\n       %s --answers CLIENT\n", argv[0],
                     argv[0]);
        return 2;
    }
    const std::string plugin = argv[1];
    tamberly::test::HostBehaviour behaviour;
    const char* savePath = nullptr;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--controls-after-activate") {
            behaviour.controlsAfterActivate = true;
        } else if (hasValue && tamberly::test::readControlOption(option.c_str(), argv[i + 1], behaviour)) {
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
        clip = tamberly::tools::readWav(argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }

    Session s;
    s.clip = &clip;
    // JACK names a client's own socket after the client alone, whatever its server: named after
    // the plug-in's client, which the test names per run, runs side by side cannot meet.
    s.player = openClient((plugin + "-player").c_str());
    s.recorder = openClient((plugin + "-recorder").c_str());
    if (s.player == nullptr || s.recorder == nullptr) {
        return 2;
    }
    const jack_nframes_t rate = jack_get_sample_rate(s.player);
    const jack_nframes_t period = jack_get_buffer_size(s.player);
    if (double(rate) != clip.sampleRate) {
        std::fprintf(stderr, "server runs at %u Hz, the clip at %.0f Hz\n", rate, clip.sampleRate);
        return 2;
    }
    // Two periods of slack: the recording starts a cycle before playback (two at most).
    s.recorded[0].assign(clip.frames() + 2 * period, 0.0f);
    s.recorded[1].assign(clip.frames() + 2 * period, 0.0f);

    const char* sides[2] = {"left", "right"};
    for (int c = 0; c < 2; ++c) {
        s.playerPorts[c] = jack_port_register(s.player, (std::string("out_") + sides[c]).c_str(),
                                              JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        s.recorderPorts[c] = jack_port_register(s.recorder, (std::string("in_") + sides[c]).c_str(),
                                                JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    }
    jack_set_process_callback(s.player, playerProcess, &s);
    jack_set_process_callback(s.recorder, recorderProcess, &s);
    jack_set_xrun_callback(s.player, onXrun, &s);
    jack_set_freewheel_callback(s.player, onFreewheel, &s);
    if (jack_activate(s.player) != 0 || jack_activate(s.recorder) != 0) {
        std::fprintf(stderr, "cannot activate the JACK clients\n");
        return 2;
    }
    for (int c = 0; c < 2; ++c) {
        const std::string in = plugin + ":in_" + sides[c];
        const std::string out = plugin + ":out_" + sides[c];
        if (!waitForPort(s.player, in) || !waitForPort(s.player, out) ||
            jack_connect(s.player, jack_port_name(s.playerPorts[c]), in.c_str()) != 0 ||
            jack_connect(s.player, out.c_str(), jack_port_name(s.recorderPorts[c])) != 0) {
            std::fprintf(stderr, "cannot connect %s\n", plugin.c_str());
            return 2;
        }
    }

    // From here on no cycle can be dropped. The switch takes effect between two cycles.
    if (jack_set_freewheel(s.player, 1) != 0) {
        std::fprintf(stderr, "cannot switch the server to freewheel\n");
        return 2;
    }
    const auto cyclesNow = [&s] { return s.cycles.load(); };
    if (!waitWithProgress([&s] { return s.freewheeling.load(); }, cyclesNow, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the server did not start freewheeling\n");
        return 2;
    }

    // Let the plug-in run on silence well past its 0.1 s silence timeout, so that whatever it
    // did before we connected, it now waits with its gate closed, as the reference will.
    const std::uint64_t silentCycles = s.cycles.load() + rate / period;
    if (!waitWithProgress([&] { return s.cycles.load() >= silentCycles; }, cyclesNow, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the server stopped running cycles\n");
        return 2;
    }
    behaviour.blockFrames = period;
    behaviour.prerollFrames = rate; // 1 s: more than the timeout, in whole blocks
    s.xruns.store(0);
    s.armed.store(true);

    const bool complete = waitWithProgress([&s] { return s.recordedFrames.load() >= s.recorded[0].size(); },
                                           cyclesNow, std::chrono::seconds(60));
    jack_set_freewheel(s.player, 0);
    if (!complete) {
        std::fprintf(stderr, "the server stopped running cycles after %zu frames\n", s.recordedFrames.load());
        return 2;
    }
    jack_deactivate(s.recorder);
    jack_deactivate(s.player);
    const int xruns = s.xruns.load();
    jack_client_close(s.recorder);
    jack_client_close(s.player);

    const std::uint64_t leadCycles = s.startCycle.load() - s.firstRecordedCycle;
    if (s.startCycle.load() <= s.firstRecordedCycle || leadCycles > 2) {
        std::fprintf(stderr, "recording started %lld cycles before playback\n",
                     static_cast<long long>(s.startCycle.load()) - static_cast<long long>(s.firstRecordedCycle));
        return 2;
    }
    const std::ptrdiff_t lead = std::ptrdiff_t(leadCycles * period);
    StereoClip heard;
    heard.sampleRate = clip.sampleRate;
    heard.left.assign(s.recorded[0].begin() + lead, s.recorded[0].begin() + lead + std::ptrdiff_t(clip.frames()));
    heard.right.assign(s.recorded[1].begin() + lead, s.recorded[1].begin() + lead + std::ptrdiff_t(clip.frames()));
    if (savePath != nullptr) {
        tamberly::tools::writeWav(savePath, heard);
    }

    const StereoClip expected = tamberly::test::renderDirect(clip, behaviour);
    std::size_t differing = 0, first = 0;
    for (std::size_t i = 0; i < clip.frames(); ++i) {
        const bool same = std::memcmp(&heard.left[i], &expected.left[i], sizeof(float)) == 0 &&
                          std::memcmp(&heard.right[i], &expected.right[i], sizeof(float)) == 0;
        if (!same && differing++ == 0) {
            first = i;
        }
    }
    std::printf("JACK at %u Hz, %u-frame periods, freewheeling: %zu frames through %s, %zu differ "
                "from the direct render, %d xruns\n", rate, period, clip.frames(), plugin.c_str(), differing, xruns);
    if (differing != 0) {
        std::printf("first difference at frame %zu: heard %.9g %.9g, expected %.9g %.9g\n", first,
                    heard.left[first], heard.right[first], expected.left[first], expected.right[first]);
        return 1;
    }
    return 0;
}
