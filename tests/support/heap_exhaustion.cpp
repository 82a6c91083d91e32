// The global allocation operators of heap_exhaustion.h. Every form is replaced, so that each
// block is freed by the family that made it (the sanitizers check the pairing).
#include "heap_exhaustion.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Constant initialisation makes these counters usable by allocations that run in static
// constructors, before main.
std::atomic<long> gCountdown{0};  // allocations until the heap runs out; 0: it does not
std::atomic<bool> gExhausted{false};
std::atomic<long> gRefused{0};

// Decides for one allocation whether it fails. After exhaustHeapAfter(3) two calls take the count
// from 3 to 1 and succeed; the third takes it to 0, marks the heap exhausted and fails, as do
// later ones until refillHeap.
bool refuse() {
    if (!gExhausted.load()) {
        long n = gCountdown.load();
        // A failed exchange reloads n, so concurrent allocations each consume their own count. On
        // success n keeps the value before the decrement, which is why 1 marks the last step.
        while (n > 0 && !gCountdown.compare_exchange_weak(n, n - 1)) {
        }
        if (n != 1) return false;
        gExhausted.store(true);
    }
    gRefused.fetch_add(1);
    return true;
}

// A request for 0 bytes asks for 1, because malloc(0) may return null and orThrow would take that
// for exhaustion.
void* allocate(std::size_t size) noexcept { return refuse() ? nullptr : std::malloc(size > 0 ? size : 1); }

void* allocateAligned(std::size_t size, std::align_val_t align) noexcept {
    if (refuse()) return nullptr;
    void* block = nullptr;
    // posix_memalign rejects alignments below the size of a pointer, so smaller ones are raised to
    // it.
    const std::size_t a = std::max(static_cast<std::size_t>(align), sizeof(void*));
    return posix_memalign(&block, a, size > 0 ? size : 1) == 0 ? block : nullptr;
}

void* orThrow(void* block) {
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

namespace zbtest {

void exhaustHeapAfter(long n) {
    gRefused.store(0);
    gExhausted.store(false);
    // The countdown is armed last, after the old state is cleared. Values below 1 become 1, which
    // fails the next allocation, since 0 would mean no limit.
    gCountdown.store(std::max(n, 1L));
}

// Leaves the count of refusals alone, so that a test can read it once allocation works again.
void refillHeap() {
    gCountdown.store(0);
    gExhausted.store(false);
}

long refusedAllocations() { return gRefused.load(); }

}  // namespace zbtest

void* operator new(std::size_t n) { return orThrow(allocate(n)); }
void* operator new[](std::size_t n) { return orThrow(allocate(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return orThrow(allocateAligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return orThrow(allocateAligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned(n, a); }

// malloc and posix_memalign blocks are both released with free, so the sized and aligned forms can
// ignore their extra arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
