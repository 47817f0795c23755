#pragma once

// Whole pages of floats whose protection the test sets, to prove what a call does not touch:
// read-only pages show that it wrote nothing (a write faults), pages with no access that it
// did not read either. Connected as an audio buffer, a stray access ends the test with a fault.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>

namespace tamberly::test {

class Pages {
public:
    // At least `floats` floats (one page at the least), zeroed, with the given protection.
    explicit Pages(std::size_t floats, int protection = PROT_READ | PROT_WRITE)
    {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size_ = floats == 0 ? page : (floats * sizeof(float) + page - 1) / page * page;
        void* memory = mmap(nullptr, size_, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        data_ = static_cast<float*>(memory);
    }
    ~Pages() { munmap(data_, size_); }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    float* data() const { return data_; }
    void protect(int protection)
    {
        if (mprotect(data_, size_, protection) != 0) {
            throw std::runtime_error("mprotect failed");
        }
    }

private:
    float* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace tamberly::test
