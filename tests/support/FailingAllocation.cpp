// Replacement of the global allocation functions for the whole test binary.
// Disarmed (the normal case) it costs one relaxed atomic load per allocation.
// The delete forms are replaced too, so that what this operator new returns is
// always released by the matching free (the sanitizers check the pairing).

#include "support/FailingAllocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocations left before the failing one; negative when disarmed.
std::atomic<long> countdown{-1};

// True when this allocation is the one armed to fail.
bool failsNow() {
    if (countdown.load(std::memory_order_relaxed) < 0) return false;
    return countdown.fetch_sub(1, std::memory_order_relaxed) == 0;
}

void* allocate(std::size_t size) {
    if (failsNow()) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocateNoThrow(std::size_t size) noexcept {
    if (failsNow()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace testing_support {

void failAllocationAfter(long n) { countdown.store(n < 0 ? 0 : n, std::memory_order_relaxed); }

bool disarmAllocationFailure() { return countdown.exchange(-1, std::memory_order_relaxed) >= 0; }

}  // namespace testing_support

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
