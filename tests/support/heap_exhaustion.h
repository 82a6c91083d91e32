// An exhausted heap for the tests whose executables list heap_exhaustion.cpp among their sources:
// that file replaces the global operator new and delete (malloc and free underneath). Once
// exhaustHeapAfter(n) is called, the n-th allocation from then on fails and so does every later
// one, in every thread, as under real memory exhaustion: std::bad_alloc, or null from the nothrow
// forms. refillHeap ends it. While the heap is exhausted a test allocates nothing itself (no log
// capture, no assertion) until it has called refillHeap.
#pragma once

namespace zbtest {

void exhaustHeapAfter(long n);
void refillHeap();
// Allocations refused since the last exhaustHeapAfter.
long refusedAllocations();

}  // namespace zbtest
