// Test hook of the CPU image operations: allocation failures of their temporaries.
#pragma once

// The n-th temporary allocation (image or structuring element) from now fails; 0 turns it off.
// Process-wide.
void imgOpsFailAllocAfter(long n);
