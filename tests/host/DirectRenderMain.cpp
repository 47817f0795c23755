// tamberly_direct_render IN.wav OUT.wav [--block N] [--SYMBOL X]... [--controls-after-activate]
// (SYMBOL: any control port's symbol, e.g. --speed 8)
// The reference that the offline host tests compare a host's render with.
#include "DirectRender.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IN.wav OUT.wav [--block N] [--SYMBOL X]... [--controls-after-activate]\n",
                     argv[0]);
        return 2;
    }
    tamberly::test::HostBehaviour host;
    for (int i = 3; i < argc; ++i) {
        const char* option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(option, "--controls-after-activate") == 0) {
            host.controlsAfterActivate = true;
        } else if (std::strcmp(option, "--block") == 0 && hasValue) {
            host.blockFrames = std::uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (hasValue && tamberly::test::readControlOption(option, argv[i + 1], host)) {
            ++i;
        } else {
            std::fprintf(stderr, "unknown option %s\n", option);
            return 2;
        }
    }
    try {
        tamberly::tools::writeWav(argv[2], tamberly::test::renderDirect(tamberly::tools::readWav(argv[1]), host));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
