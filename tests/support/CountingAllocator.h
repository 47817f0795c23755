#pragma once

// Linked into a test program, CountingAllocator.cpp replaces the global operator new and delete
// (plain, array and nothrow forms) with versions that count what is outstanding and can be told
// to fail one particular call, the way an exhausted heap would.
#include <cstdint>

namespace tamberly::test {

// Blocks allocated and not yet released, over the whole program.
std::int64_t outstandingAllocations();
// Allocation calls made so far, over the whole program.
std::uint64_t allocationCalls();
// Makes the n-th allocation call from now (1 = the next) fail; 0 disarms.
void failAllocationCall(std::uint64_t n);

} // namespace tamberly::test
