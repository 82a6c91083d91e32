/*
 * Computes SHA-3 digests and returns them as lowercase hex text. Input collects in a buffer of one
 * block; each full block is XORed into a state of 25 64-bit lanes, which keccakF1600 then mixes.
 * getHash pads and finishes a copy of that state, so it can be called between additions, while
 * sha3_256Hex resets the hasher and does everything in one call.
 */
#include "runtime/sha3.h"

#include <cstring>

namespace ubo {

namespace {

const uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane permutation of the rho and pi steps, walked along pi's cycle.
const unsigned kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                           27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
const unsigned kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                          15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// n must lie between 1 and 63, because a shift by 64 is undefined; the offsets used here run from
// 1 to 62.
inline uint64_t rotl(uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); }

}  // namespace

void keccakF1600(uint64_t a[25]) {
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5];
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            const uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        // Moves 24 lanes in place along one cycle, with carry holding the lane about to be
        // overwritten: a[10] gets the old a[1] rotated by 1, then a[7] the old a[10] rotated by 3.
        // Lane 0 neither moves nor rotates, so kPi leaves it out.
        uint64_t carry = a[1];
        for (int i = 0; i < 24; ++i) {
            const unsigned j = kPi[i];
            const uint64_t next = a[j];
            a[j] = rotl(carry, kRho[i]);
            carry = next;
        }
        for (int y = 0; y < 25; y += 5) {
            // The row is copied first because each new lane needs the old values of its two
            // right-hand neighbours.
            uint64_t row[5];
            for (int x = 0; x < 5; ++x) row[x] = a[y + x];
            for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        a[0] ^= kRoundConstants[round];
    }
}

namespace {

// Lanes are little-endian whatever the host's byte order.
void xorBlock(uint64_t state[25], const uint8_t* block, size_t rate) {
    for (size_t i = 0; i < rate / 8; ++i) {
        uint64_t lane = 0;
        for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + b];
        state[i] ^= lane;
    }
}

}  // namespace

// The rate is the block size in bytes, the 200-byte state less twice the digest: 256 bits give 200
// - 64 = 136.
SHA3::SHA3(unsigned bits) : bits_(bits), rate_(200 - 2 * (bits / 8)) { reset(); }

void SHA3::reset() {
    std::memset(state_, 0, sizeof(state_));
    std::memset(buffer_, 0, sizeof(buffer_));
    bufferSize_ = 0;
}

void SHA3::absorbBlock() {
    xorBlock(state_, buffer_, rate_);
    keccakF1600(state_);
    bufferSize_ = 0;
}

void SHA3::add(const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // bufferSize_ is below rate_ here, so each pass takes at least one byte. With a rate of
        // 136, 300 bytes are absorbed as two full blocks and 28 bytes stay buffered.
        const size_t take = rate_ - bufferSize_ < length ? rate_ - bufferSize_ : length;
        std::memcpy(buffer_ + bufferSize_, bytes, take);
        bufferSize_ += take;
        bytes += take;
        length -= take;
        if (bufferSize_ == rate_) absorbBlock();
    }
}

std::string SHA3::getHash() const {
    // Pad a copy so that more data may still be added to this hasher.
    uint64_t state[25];
    std::memcpy(state, state_, sizeof(state));
    uint8_t block[200] = {};
    std::memcpy(block, buffer_, bufferSize_);
    // The padding is XORed in because both marks can fall on one byte: with rate_ - 1 bytes
    // buffered, the last byte becomes 0x86. The buffer is never full at this point, so there is
    // always room.
    block[bufferSize_] ^= 0x06;
    block[rate_ - 1] ^= 0x80;
    xorBlock(state, block, rate_);
    keccakF1600(state);

    static const char kHex[] = "0123456789abcdef";
    const size_t digestBytes = bits_ / 8;
    std::string hex;
    hex.reserve(digestBytes * 2);
    for (size_t i = 0; i < digestBytes; ++i) {
        // Reads lanes low byte first, matching xorBlock: digest byte 9 is bits 8 to 15 of lane 1.
        const uint8_t byte = static_cast<uint8_t>(state[i / 8] >> (8 * (i % 8)));
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 15]);
    }
    return hex;
}

// The reset drops whatever was added to the hasher before, so one hasher can serve several
// independent digests.
std::string sha3_256Hex(SHA3& hasher, const void* data, size_t length) {
    hasher.reset();
    hasher.add(data, length);
    return hasher.getHash();
}

}  // namespace ubo
