// tamberly_jack_round_trip PLUGIN_CLIENT IN.wav [--SYMBOL X]... [--controls-after-activate]
//                          [--save OUT.wav]           (SYMBOL: any control port's symbol)
//
// Plays IN.wav into the in_left/in_right ports of a JACK client that hosts the plug-in (jalv),
// records its out_left/out_right ports, and compares the recording bit for bit with the plug-in
// driven directly in blocks of the server's period. Player and recorder are two clients, so the
// graph runs player -> plug-in -> recorder within each cycle, without a feedback delay.
// Exit status: 0 equal, 1 different, 2 could not run, 3 the server reported an xrun.
#include "DirectRender.h"
#include "Wav.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

    std::atomic<bool> armed{false};
    std::atomic<bool> playing{false};
    std::size_t played = 0; // player thread only
    std::atomic<jack_nframes_t> startFrame{0};

    // The recorder keeps every cycle from arming on, with the frame time of its first cycle,
    // so that the recording can be lined up with the start of playback afterwards.
    std::vector<float> recorded[2];
    std::atomic<std::size_t> recordedFrames{0};
    std::atomic<bool> recording{false};
    jack_nframes_t firstRecordedFrame = 0;
    std::atomic<int> xruns{0};
};

int playerProcess(jack_nframes_t n, void* arg)
{
    auto& s = *static_cast<Session*>(arg);
    float* out[2] = {static_cast<float*>(jack_port_get_buffer(s.playerPorts[0], n)),
                     static_cast<float*>(jack_port_get_buffer(s.playerPorts[1], n))};
    if (s.armed.load() && !s.playing.load()) {
        s.startFrame.store(jack_last_frame_time(s.player));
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
        s.firstRecordedFrame = jack_last_frame_time(s.recorder);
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

jack_client_t* openClient(const char* name)
{
    jack_status_t status;
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "cannot open JACK client %s (status 0x%x)\n", name, unsigned(status));
    }
    return client;
}

bool waitForPort(jack_client_t* client, const std::string& name)
{
    for (int i = 0; i < 400; ++i) {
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
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PLUGIN_CLIENT IN.wav [options]\n", argv[0]);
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
    s.player = openClient("tamberly-player");
    s.recorder = openClient("tamberly-recorder");
    if (s.player == nullptr || s.recorder == nullptr) {
        return 2;
    }
    const jack_nframes_t rate = jack_get_sample_rate(s.player);
    const jack_nframes_t period = jack_get_buffer_size(s.player);
    if (double(rate) != clip.sampleRate) {
        std::fprintf(stderr, "server runs at %u Hz, the clip at %.0f Hz\n", rate, clip.sampleRate);
        return 2;
    }
    // One period of slack: the recording starts at most a cycle before playback.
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

    // Let the plug-in run on silence well past its 0.1 s silence timeout, so that whatever it
    // did before we connected, it now waits with its gate closed, as the reference will.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    behaviour.blockFrames = period;
    behaviour.prerollFrames = rate; // 1 s: more than the timeout, in whole blocks
    s.xruns.store(0);
    s.armed.store(true);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (s.recordedFrames.load() < s.recorded[0].size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    jack_deactivate(s.recorder);
    jack_deactivate(s.player);
    if (s.recordedFrames.load() < s.recorded[0].size()) {
        std::fprintf(stderr, "recorded only %zu frames\n", s.recordedFrames.load());
        return 2;
    }
    const int xruns = s.xruns.load();
    jack_client_close(s.recorder);
    jack_client_close(s.player);

    const jack_nframes_t lead = s.startFrame.load() - s.firstRecordedFrame;
    if (lead > period) {
        std::fprintf(stderr, "recording started %u frames before playback\n", lead);
        return 2;
    }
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
    std::printf("JACK at %u Hz, %u-frame periods: %zu frames through %s, %zu differ from the "
                "direct render%s\n", rate, period, clip.frames(), plugin.c_str(), differing,
                xruns > 0 ? " (xruns seen)" : "");
    if (differing != 0) {
        std::printf("first difference at frame %zu: heard %.9g %.9g, expected %.9g %.9g\n", first,
                    heard.left[first], heard.right[first], expected.left[first], expected.right[first]);
        return xruns > 0 ? 3 : 1;
    }
    return 0;
}
