#pragma once

// Counts the calls that an audio thread must never make: every allocation and release (the C
// allocator and every form of operator new and delete), every lock, semaphore and condition
// variable operation, sleeps, and the common system-call wrappers. The program that links
// CallWatch.cpp defines these functions itself, so they replace the C library's and the C++
// runtime's for every caller in the process, the statically linked plug-in code included; each
// forwards to the next definition (the C library, or a sanitizer's runtime when there is one).
//
// Only calls made on the watching thread between start() and stop() are counted, so whatever
// the test framework does outside that window is never seen.

namespace tamberly::test {

struct WatchedCalls {
    unsigned count;    // forbidden calls made inside the window
    const char* first; // the name of the first one, or null
    long held;         // blocks obtained minus blocks released inside the window
};

class CallWatch {
public:
    static void start();
    static WatchedCalls stop();
};

} // namespace tamberly::test
