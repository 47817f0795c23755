#pragma once

// Waiting on an outside process without a deadline: a host test must not fail because the
// machine is busy, only because something hangs.
#include <chrono>
#include <thread>

namespace tamberly::test {

// Waits until ready() holds, polling; gives up only when `progress` has not moved for `stall`,
// which means a client, a node or the server hangs, however slow the machine is.
template <typename Ready, typename Progress>
bool waitWithProgress(Ready ready, Progress progress, std::chrono::seconds stall)
{
    auto last = progress();
    auto lastChange = std::chrono::steady_clock::now();
    while (!ready()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = progress();
        if (now != last) {
            last = now;
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange > stall) {
            return false;
        }
    }
    return true;
}

} // namespace tamberly::test
