// tamberly_direct_render IN.wav OUT.wav [--block N] [--speed X] [--depth X] [--input X]
//                        [--controls-after-activate]
// The reference that the offline host tests compare a host's render with.
#include "DirectRender.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IN.wav OUT.wav [--block N] [--speed X] [--depth X] "
                             "[--input X] [--controls-after-activate]\n", argv[0]);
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
        } else if (std::strcmp(option, "--speed") == 0 && hasValue) {
            host.speed = std::strtof(argv[++i], nullptr);
        } else if (std::strcmp(option, "--depth") == 0 && hasValue) {
            host.depth = std::strtof(argv[++i], nullptr);
        } else if (std::strcmp(option, "--input") == 0 && hasValue) {
            host.input = std::strtof(argv[++i], nullptr);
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
