#pragma once

// A page of memory that faults on any read or write. Connected as an audio buffer it proves
// that a call touches no sample of that buffer: a stray access ends the test with a fault.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>

namespace tamberly::test {

class InaccessiblePage {
public:
    InaccessiblePage() : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)))
    {
        memory_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory_ == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
    }
    ~InaccessiblePage() { munmap(memory_, size_); }
    InaccessiblePage(const InaccessiblePage&) = delete;
    InaccessiblePage& operator=(const InaccessiblePage&) = delete;

    float* data() const { return static_cast<float*>(memory_); }

private:
    std::size_t size_;
    void* memory_;
};

} // namespace tamberly::test
