#pragma once

// Runs a real host tool on the built bundle, with LV2_PATH naming only the build's LV2 folder so
// that the tool sees this bundle and no installed plug-in.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

namespace tamberly::test {

struct CommandResult {
    int exitCode;
    std::string output; // stdout and stderr together
};

inline std::string shellQuoted(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

inline CommandResult runHostTool(const std::string& commandLine)
{
    const std::string full = "LV2_PATH=" + shellQuoted(TAMBERLY_LV2_DIR) + " " + commandLine + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + commandLine);
    }
    CommandResult result{-1, {}};
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace tamberly::test
