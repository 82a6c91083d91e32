// SHA3 hashing (FIPS 202) for the program-cache file's integrity check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ubo {

// The Keccak-f[1600] permutation (24 rounds) on 25 lanes; byte i of the state is byte i % 8
// (little-endian) of lane i / 8.
void keccakF1600(uint64_t state[25]);

class SHA3 {
public:
    // bits: 224, 256, 384 or 512 (the rate is 200 - 2 * bits / 8 bytes).
    explicit SHA3(unsigned bits = 256);

    void reset();
    // Absorbs length bytes.
    void add(const void* data, size_t length);
    // Lowercase hexadecimal digest of everything added so far; hashing may go on afterwards.
    std::string getHash() const;

private:
    void absorbBlock();

    unsigned bits_;
    size_t rate_;
    uint64_t state_[25];
    uint8_t buffer_[200];
    size_t bufferSize_;
};

// Resets the hasher and returns the hex SHA3 digest of the bytes.
std::string sha3_256Hex(SHA3& hasher, const void* data, size_t length);

}  // namespace ubo
