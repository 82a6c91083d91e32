// Runner tensors and loaded files held in share buffers: the binding helpers the diffusion models share.
#pragma once

#include <cstdint>

#include "algo/net_model.h"
#include "kel/zdnn_helper.h"

namespace nettensor {

inline int64_t elementCount(const kel::ZDNNBuff& b) { return int64_t(b.n) * b.h * b.w * b.c; }

inline void unbind(kel::ZDNNBuff* b) {
    b->fd = 0;
    b->buff = nullptr;
}

// Share buffer of the tensor's length, written into its fd and buff.
int allocateTensor(kel::ZDNNBuff* b, const char* tag);
// Gives back a share buffer the tensor holds (fd not 0) and unbinds it.
void releaseTensor(kel::ZDNNBuff* b);
// Gives back a loaded file's share buffer and zeroes the record.
void releaseRecord(BinBuffer* r);

}  // namespace nettensor
