// The soften program cache message, its digests, the version parse, the build options and the
// work-group split: no device needed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "binary_accessor.pb.h"
#include "skin_soften/cl_wrapper.h"
#include "skin_soften/skin_soften_cl.h"

namespace {

// Gives two lower-case digits per byte, high nibble first, so a raw digest can be compared with
// the printable ones in the table: the byte 0xa6 becomes "a6".
std::string hex(const std::string& raw) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: as a signed char, a byte from 0x80 up would shift to a
    // negative value and index before kHex.
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// Each message is hashed twice, in one call and in pieces, and both results must equal the same
// vector.
TEST(SoftenSha3, MatchesTheStandardVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
        {"abc", "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
        {std::string(200, '\xa3'), "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca81b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
        // One byte short of the rate, and exactly the rate (the padding then fills a block alone).
        {std::string(71, 'a'), "070faf98d2a8fddf8ed886408744dc06456096c2e045f26f3c7b010530e6bbb3db535a54d636856f4e0e1e982461cb9a7e8e57ff8895cff1619af9f0e486e28c"},
        {std::string(72, 'a'), "a8ae722a78e10cbbc413886c02eb5b369a03f6560084aff566bd597bb7ad8c1ccd86e81296852359bf2faddb5153c0a7445722987875e74287adac21adebe952"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(sha3_512Raw(c.message.data(), c.message.size())), c.digest) << c.message.size();
        // Absorbed in pieces the digest is the same.
        Sha3State state;
        // The 64 matches the digest buffer below. SHA3-512 absorbs 200 - 2 * 64 = 72 bytes per
        // block, which is why the table has messages of 71 and 72 bytes.
        sha3Reset(&state, 64);
        // Pieces of 7 do not divide 72, so one of them (bytes 70 to 76) straddles the first block
        // boundary. The 200-byte message arrives as 28 full pieces and one of 4. The empty message
        // skips the loop, so finishing straight after a reset must work too.
        for (size_t i = 0; i < c.message.size(); i += 7) {
            sha3Absorb(&state, c.message.data() + i, std::min<size_t>(7, c.message.size() - i));
        }
        uint8_t digest[64];
        sha3Finish(digest, &state);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(digest), 64)), c.digest) << c.message.size();
    }
}

// The result is major * 100 + minor * 10, and text after the version is ignored. A two-digit part
// gives 0 instead of a misleading number: 1.10 would otherwise come out as 200, the same as 2.0.
// Null and incomplete texts also give 0.
TEST(SoftenClVersion, ParsesSingleDigitMajorAndMinor) {
    const struct {
        const char* text;
        int32_t version;
    } cases[] = {
        {"OpenCL 3.0 PoCL 3.1", 300}, {"OpenCL 1.2 ", 120}, {"OpenCL 2.1", 210}, {"OpenCL 10.0", 0},
        {"OpenCL 1.10", 0},           {"OpenCL", 0},        {"", 0},            {nullptr, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parseClVersion(c.text), c.version) << (c.text ? c.text : "null");
}

// The text is compared exactly because its digest goes into the cache file, so even a changed
// space makes older files unusable. Version 210 still asks for CL2.0, and a version below 120,
// including the 0 of a failed parse, gives no options at all.
TEST(SoftenBuildOptions, FollowTheVersion) {
    EXPECT_EQ(softenBuildOptions(300, 4096, true), "-cl-std=CL3.0 -D MAX_WORK_GROUP_SIZE=4096");
    EXPECT_EQ(softenBuildOptions(210, 256, true), "-cl-std=CL2.0 -D MAX_WORK_GROUP_SIZE=256");
    EXPECT_EQ(softenBuildOptions(120, 1024, false), "-cl-std=CL1.2 -D MAX_WORK_GROUP_SIZE=1024 -DZB_RG_AS_R");
    EXPECT_EQ(softenBuildOptions(110, 1024, true), "");
    EXPECT_EQ(softenBuildOptions(0, 1024, false), "");
}

// In these cases lx is the smallest power of two whose square is at least n, and ly is n / lx
// rounded down. For 96 that is 16 and 6; for 3 it is 2 and 1, so the product may fall below n but
// does not exceed it. Zero gives ly = 0.
TEST(SoftenWorkSize, SplitsTheTotal) {
    const struct {
        size_t n, lx, ly;
    } cases[] = {{64, 8, 8}, {128, 16, 8}, {256, 16, 16}, {32, 8, 4}, {96, 16, 6}, {3, 2, 1}, {1, 1, 1}, {0, 1, 0}};
    for (const auto& c : cases) {
        size_t lx = 0, ly = 0;
        splitWorkGroup(c.n, &lx, &ly);
        EXPECT_EQ(lx, c.lx) << c.n;
        EXPECT_EQ(ly, c.ly) << c.n;
    }
    // Qualcomm: the preferred multiple raised to 64, capped by the kernel's limit.
    EXPECT_EQ(chooseWorkGroupTotal(true, 32, 1024), 64u);
    EXPECT_EQ(chooseWorkGroupTotal(true, 128, 1024), 128u);
    // The limit is applied last: 32 is raised to 64, then cut to 48.
    EXPECT_EQ(chooseWorkGroupTotal(true, 32, 48), 48u);
    // Without the Qualcomm flag the preferred multiple is kept as it is.
    EXPECT_EQ(chooseWorkGroupTotal(false, 32, 1024), 32u);
}

// Two sources, options and a device identity (four values each with its NUL).
struct CacheInputs {
    std::string source0 = "kernel void a(global int* p) { p[0] = 1; }\n";
    std::string source1 = "kernel void b(global int* p) { p[0] = 2; }\n";
    std::string options = "-cl-std=CL2.0 -D MAX_WORK_GROUP_SIZE=4096";
    // The explicit length keeps the embedded NULs, 7 + 7 + 11 + 11 = 36 bytes; built from the
    // literal alone, the string would end after "Vendor".
    std::string identity = std::string("Vendor\0Device\0OpenCL 3.0\0driver 1.0\0", 36);
    // These point into source0 and source1 of this same object. A copy would still point into the
    // original, so make a new object instead, and set the pointer again after editing a source.
    const char* sources[2];
    CacheInputs() {
        sources[0] = source0.c_str();
        sources[1] = source1.c_str();
    }
    std::string encode(const std::string& binary) const {
        return encodeSoftenBinary(binary, identity, sources, 2, options.c_str());
    }
    // Returns the program binary, or an empty string when the file is refused.
    std::string accept(const std::string& file) const {
        return acceptSoftenBinary(file, identity, sources, 2, options.c_str());
    }
};

// Since 37 is odd, i * 37 + 11 runs through all 256 byte values before repeating (11, 48, 85,
// ...). The sizes used here are above 256, so the data includes NULs and bytes with the high bit
// set.
std::string binaryOf(size_t size) {
    std::string binary(size, '\0');
    for (size_t i = 0; i < size; ++i) binary[i] = static_cast<char>((i * 37 + 11) & 0xff);
    return binary;
}

TEST(SoftenCacheFile, LayoutIsByteForByte) {
    const CacheInputs in;
    const std::string binary = binaryOf(1000);
    const std::string file = in.encode(binary);
    // The sum is 134 bytes up to the device entry, 3 for its tag and length, and 1135 for its
    // content. The assertion also keeps the fixed offsets below in range.
    ASSERT_EQ(file.size(), 1272u);
    const auto at = [&](size_t i) { return static_cast<unsigned char>(file[i]); };
    // A protobuf tag is the field number times 8 plus the wire type: 0x08 is field 1 as a varint,
    // 0x12 is field 2 with a length, here 0x40 = 64 bytes.
    EXPECT_EQ(at(0), 0x08);
    EXPECT_EQ(at(1), 0x01);
    EXPECT_EQ(at(2), 0x12);
    EXPECT_EQ(at(3), 0x40);
    // The sources are hashed as one run of text, with no separator or NUL between them.
    std::string sourcesConcat = in.source0 + in.source1;
    EXPECT_EQ(file.substr(4, 64), sha3_512Raw(sourcesConcat.data(), sourcesConcat.size()));
    EXPECT_EQ(at(68), 0x1A);
    EXPECT_EQ(at(69), 0x40);
    EXPECT_EQ(file.substr(70, 64), sha3_512Raw(in.options.data(), in.options.size()));
    EXPECT_EQ(at(134), 0x22);
    // L = 1000 + 2 + 133 = 1135: varint 0xEF 0x08.
    EXPECT_EQ(at(135), 0xEF);
    EXPECT_EQ(at(136), 0x08);
    // Inside the device entry the field numbers start again, so this 0x12 is the entry's own field
    // 2.
    EXPECT_EQ(at(137), 0x12);
    EXPECT_EQ(at(138), 0x40);
    EXPECT_EQ(file.substr(139, 64), sha3_512Raw(in.identity.data(), in.identity.size()));
    EXPECT_EQ(at(203), 0x1A);
    // 1000 = 7 * 128 + 104, so the low group is 104 + 0x80 = 0xE8 and the next byte is 7.
    EXPECT_EQ(at(204), 0xE8);  // N = 1000
    EXPECT_EQ(at(205), 0x07);
    EXPECT_EQ(file.substr(206, 1000), binary);
    EXPECT_EQ(at(1206), 0x22);
    EXPECT_EQ(at(1207), 0x40);
    EXPECT_EQ(file.substr(1208, 64), sha3_512Raw(binary.data(), binary.size()));
    EXPECT_EQ(in.accept(file), binary);
}

TEST(SoftenCacheFile, AcceptsAnyFieldOrderAndUnknownFields) {
    const CacheInputs in;
    const std::string binary = binaryOf(300);
    BinaryAccessor::CLProgramBinary message;
    ASSERT_TRUE(message.ParseFromString(in.encode(binary)));
    // Devices first, then the digests, then version, then an unknown varint field 9.
    BinaryAccessor::CLProgramBinary devicesOnly;
    *devicesOnly.add_devices() = message.devices(0);
    BinaryAccessor::CLProgramBinary rest;
    rest.set_sources_hash(message.sources_hash());
    rest.set_options_hash(message.options_hash());
    BinaryAccessor::CLProgramBinary version;
    version.set_version(1);
    // Joining serialized messages is the same as merging them, so the parser sees each field once,
    // in this new order. The tag 0x48 is 9 * 8 + 0.
    const std::string reordered =
        devicesOnly.SerializeAsString() + rest.SerializeAsString() + version.SerializeAsString() + "\x48\x05";
    EXPECT_EQ(in.accept(reordered), binary);
}

TEST(SoftenCacheFile, RejectsEveryUnusableFile) {
    const CacheInputs in;
    const std::string binary = binaryOf(1000);
    const std::string good = in.encode(binary);
    BinaryAccessor::CLProgramBinary base;
    ASSERT_TRUE(base.ParseFromString(good));

    // Changes one field of a valid message and serializes it again, so the file still parses and
    // is refused for its content. The edits are plain function pointers, so the lambdas cannot
    // capture.
    const auto edited = [&](void (*edit)(BinaryAccessor::CLProgramBinary*)) {
        BinaryAccessor::CLProgramBinary m = base;
        edit(&m);
        return m.SerializeAsString();
    };
    // Encodes the same binary under changed inputs. The file is consistent in itself and fails
    // only because its digests differ from those of the unchanged inputs.
    const auto withInputs = [&](void (*edit)(CacheInputs*)) {
        CacheInputs other;
        edit(&other);
        return other.encode(binary);
    };
    std::string flipped = good;
    // The binary starts at offset 206 in this layout, so this flips a bit in its byte 500 while
    // the stored digest stays as it was.
    flipped[206 + 500] ^= 0x01;

    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"version 2", edited([](BinaryAccessor::CLProgramBinary* m) { m->set_version(2); })},
        {"two devices", edited([](BinaryAccessor::CLProgramBinary* m) { *m->add_devices() = m->devices(0); })},
        {"no device", edited([](BinaryAccessor::CLProgramBinary* m) { m->clear_devices(); })},
        {"one option character", withInputs([](CacheInputs* c) { c->options[10] = '1'; })},
        {"first source", withInputs([](CacheInputs* c) { c->source0[20] = 'x'; c->sources[0] = c->source0.c_str(); })},
        {"second source", withInputs([](CacheInputs* c) { c->source1[20] = 'x'; c->sources[1] = c->source1.c_str(); })},
        {"driver string", withInputs([](CacheInputs* c) { c->identity[30] = '2'; })},
        {"one binary byte", flipped},
        {"empty", std::string()},
        {"cut", good.substr(0, good.size() - 40)},
        {"cut in the digests", good.substr(0, 100)},
        {"oversize", good + std::string(kSoftenBinaryMaxBytes, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(in.accept(c.file), "") << c.name;
    // An empty device identity uses nothing.
    EXPECT_EQ(acceptSoftenBinary(good, std::string(), in.sources, 2, in.options.c_str()), "");
}

}  // namespace
