// Separable 5x5 binomial filter [1 4 6 4 1]/16 of single-plane images.
#pragma once

#include "vimage.h"

// Gray, GrayU16 or GrayS16; dst may be src. Columns first, then rows, each pass truncating.
// 3 mismatched records, -1 missing plane, -2 too small or unsupported format, 5 out of memory.
int moxFilterGaussian5x5(const VImage* src, VImage* dst);
