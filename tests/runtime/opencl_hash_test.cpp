// SHA3, the device-key string hash, the build-time program tags and the cache file layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "opencl_test_util.h"
#include "runtime/opencl_context.h"
#include "runtime/program_registry.h"
#include "runtime/sha3.h"
#include "test_support.h"

namespace {

// Byte i is (7i + 1) mod 256, so the text starts 1, 8, 15. As 7 is odd the sequence repeats only
// after 256 bytes, not after a 136-byte block, so a block that is dropped or hashed twice changes
// the input. Index 73 gives 512, a zero byte, which is why callers pass data() with size().
std::string patternBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 1) & 255);
    return s;
}

TEST(Sha3, MatchesReferenceDigests) {
    // FIPS 202 example messages; the pattern rows (bytes (7i + 1) mod 256) come from Python's
    // hashlib and sit on both sides of the 136-byte rate.
    struct Case {
        // Digest width; the hex text has bits / 4 characters, 56 for 224 and 128 for 512.
        unsigned bits;
        std::string message;
        const char* digest;
    };
    // 135 bytes leave one byte of the block for the padding, 136 fill it so that the padding needs
    // a block of its own, 137 spill one byte over, and 272 do the same as 136 after two blocks.
    const Case cases[] = {
        {256, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {256, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {256,
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18"},
        {256, std::string(1000000, 'a'), "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
        {256, patternBytes(135), "64ccd300c1cf3d3846046bd588a1613e5ba619c09d45d4b7cc9afa093af29e19"},
        {256, patternBytes(136), "f106d1024a855c6a20d300bb53ec5472a1bae126fa630fee78219b51add7d768"},
        {256, patternBytes(137), "fa4d0b0141ec2c69a5dc314ed611a0819b920e95d13d586df89f370809e9465a"},
        {256, patternBytes(272), "0aaa9f42c58fd5464106c57379773972d2d92cb50b17f5c009c514dbf336b5b4"},
        {224, "abc", "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
        {384, "abc",
         "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25"},
        {512, "abc",
         "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
    };
    for (const Case& c : cases) {
        // The width is the hasher's: sha3_256Hex is expected to return the 224, 384 and 512-bit
        // digests too, whatever its name says.
        ubo::SHA3 hasher(c.bits);
        EXPECT_EQ(ubo::sha3_256Hex(hasher, c.message.data(), c.message.size()), c.digest)
            << c.bits << " bits, " << c.message.size() << " bytes";
    }
}

// Feeds one hasher in pieces and compares it after each piece with a fresh hasher given the same
// prefix in one call. This shows that add() carries a partly filled block over and that getHash()
// leaves the running state as it was.
TEST(Sha3, PiecewiseAddAndIntermediateDigests) {
    // 500 bytes are three full blocks of 136 and 92 bytes left over.
    const std::string message = patternBytes(500);
    ubo::SHA3 whole(256);
    const std::string expected = ubo::sha3_256Hex(whole, message.data(), message.size());

    // Pieces that straddle the rate in every way; a digest taken on the way ends nothing.
    ubo::SHA3 pieces(256);
    // The pieces are 1, 134, 1, 1, 134, 1, 28 and 200 bytes long. 135 to 136 fills the first block
    // exactly, 136 to 137 opens the next, and 300 to 500 ends the third block at 408 with 92 bytes
    // pending.
    const size_t cuts[] = {0, 1, 135, 136, 137, 271, 272, 300, 500};
    for (size_t i = 0; i + 1 < sizeof(cuts) / sizeof(cuts[0]); ++i) {
        pieces.add(message.data() + cuts[i], cuts[i + 1] - cuts[i]);
        ubo::SHA3 prefix(256);
        EXPECT_EQ(pieces.getHash(), ubo::sha3_256Hex(prefix, message.data(), cuts[i + 1])) << cuts[i + 1];
    }
    // Nothing was added since the last digest in the loop, so this also checks that asking twice
    // gives the same answer.
    EXPECT_EQ(pieces.getHash(), expected);

    // sha3_256Hex starts over on a hasher that already holds data.
    EXPECT_EQ(ubo::sha3_256Hex(pieces, "abc", 3), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

// The expected values are constants because std::hash may differ between standard libraries, so
// calling it here would tie the test to the library it is built with.
TEST(DeviceKey, EqualsLibcxxStringHash) {
    // Printed by std::hash<std::string> of libc++ 14 (x86_64) for prefixes of this text: every
    // length branch of its CityHash64 variant (0-16 in three ways, 17-32, 33-64, the 64-byte loop).
    const std::string text =
        "pthread-haswell-AMD EPYCAdvanced Micro Devices, Inc.OpenCL 3.0 PoCL HSTR: pthread-x86_64-pc-linux-gnu-"
        "haswell3.1+debian and more bytes to pass one hundred and twenty eight characters in total for the loop";
    struct Case {
        size_t length;
        uint64_t hash;
    };
    // Neighbouring lengths sit on both sides of each change of branch: 3 and 4, 8 and 9, 16 and
    // 17, 32 and 33, 64 and 65. The longest prefix, 150, has to fit in text, since the loop does
    // not check it.
    const Case cases[] = {
        {0, 0x9ae16a3b2f90404fULL},   {1, 0x8b3cd1f72d3df71fULL},   {2, 0x32b76c3434d75437ULL},
        {3, 0x5411bbeb9d3ab6e1ULL},   {4, 0xc4891e2b7d39addeULL},   {5, 0xc5e72865469b5ae3ULL},
        {7, 0xb0f562594f81462fULL},   {8, 0xa072c9297e30a649ULL},   {9, 0xc4578b1cf2fc9326ULL},
        {15, 0x7f3f576990c532ccULL},  {16, 0x81e7e696d2304648ULL},  {17, 0x5c5157ed05fc05b7ULL},
        {31, 0x25ebf20de32dfbd8ULL},  {32, 0xbc1142e3a1d6f724ULL},  {33, 0x2093f5ef710073f6ULL},
        {47, 0x9fc44d6d3a29f9f1ULL},  {63, 0xc391beaa51233797ULL},  {64, 0x056b0d13a1ab37c1ULL},
        {65, 0x9d4b69a04253a504ULL},  {100, 0xefd1aef7d38af1a5ULL}, {127, 0xc34d09da9f459d3bULL},
        {128, 0x848e11dfb8b46452ULL}, {129, 0x97c5bb764e87a103ULL}, {150, 0xaf10e624d40298e0ULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ubo::libcxxStringHash(text.data(), c.length), c.hash) << "length " << c.length;
    }
    // The key hashes the four strings joined without separators.
    EXPECT_EQ(ubo::computeDeviceKey("QUALCOMM Adreno(TM) 740", "QUALCOMM", "OpenCL 3.0 Adreno(TM) 740",
                                    "OpenCL 3.0 QUALCOMM build: 0808.0.7"),
              0xcef1c22ce77b28b8ULL);
}

// The name is searched for a case-sensitive substring at any position, and Adreno wins when both
// names occur. Upper-case or lower-case spellings fall through to kGpuOther, as does an empty
// name.
TEST(GpuType, FromDeviceName) {
    const std::pair<const char*, int32_t> cases[] = {
        {"QUALCOMM Adreno(TM) 740", ubo::kGpuAdreno},
        {"Adreno", ubo::kGpuAdreno},
        {"Mali-G78", ubo::kGpuMali},
        {"ARM Mali-G715 MC7", ubo::kGpuMali},
        {"Adreno and Mali", ubo::kGpuAdreno},
        {"mali-g78", ubo::kGpuOther},
        {"ADRENO 650", ubo::kGpuOther},
        {"pthread-haswell-AMD EPYC", ubo::kGpuOther},
        {"", ubo::kGpuOther},
    };
    for (const auto& c : cases) EXPECT_EQ(ubo::gpuTypeFromName(c.first), c.second) << c.first;
}

// The property list is a run of name and value pairs ended by a zero. The priority pair goes
// between the platform pair and that zero, so its absence must not leave a gap.
TEST(ContextProperties, PriorityHintOnlyWhenOffered) {
    // An invented handle; the test needs it only as a number to find again in the list.
    const cl_platform_id platform = reinterpret_cast<cl_platform_id>(0x1234);
    const cl_context_properties p = reinterpret_cast<cl_context_properties>(platform);
    struct Case {
        const char* extensions;
        std::vector<cl_context_properties> expected;
        bool logged;
    };
    // The second row offers another cl_qcom extension but not the priority one, so matching the
    // vendor prefix alone would fail here.
    const Case cases[] = {
        {"cl_khr_fp16 cl_qcom_priority_hint cl_qcom_perf_hint", {0x1084, p, 0x40C9, 0x40CC, 0}, true},
        {"cl_khr_fp16 cl_qcom_perf_hint", {0x1084, p, 0}, false},
        {"", {0x1084, p, 0}, false},
    };
    for (const Case& c : cases) {
        // A new capture for each row, so that the line logged by the first row cannot count for
        // the later ones.
        zbtest::LogCapture logs(6);
        EXPECT_EQ(ubo::makeContextProperties(platform, c.extensions), c.expected) << c.extensions;
        EXPECT_EQ(logs.contains("CL_CONTEXT_PRIORITY_HINT_QCOM: CL_PRIORITY_HINT_LOW_QCOM"), c.logged) << logs.all();
    }
}

// The tag computed at build time is the SHA3-256 of "<name> <SHA3-256 of the text>\n" lines.
std::string recomputeTag(const ubo::ProgramSources& set) {
    std::string manifest;
    // The walk follows the container's name order, and that order is part of the tag: the same
    // lines in another order would give another digest.
    for (const auto& entry : set.sources) {
        ubo::SHA3 hasher(256);
        // Hashing each text first gives lines of predictable length: "alpha" takes 5 + 1 + 64 + 1
        // = 71 bytes. Renaming a program changes the tag even if its text stays the same.
        manifest += entry.first + " " + ubo::sha3_256Hex(hasher, entry.second.data(), entry.second.size()) + "\n";
    }
    ubo::SHA3 hasher(256);
    return ubo::sha3_256Hex(hasher, manifest.data(), manifest.size());
}

// Recomputing the tags at run time shows that the hash stored by the build belongs to the texts
// embedded with it; a text changed without its tag would fail here.
TEST(EmbeddedPrograms, TagsMatchTheTextsAndThePreludeLeads) {
    const ubo::ProgramSources& tests = zbtest::testProgramSources();
    // Fatal, because the loop below indexes the three names by a running counter and a fourth
    // source would read past them.
    ASSERT_EQ(tests.sources.size(), 3u);
    const std::vector<std::string> names = {"alpha", "beta", "rgtest"};
    size_t i = 0;
    for (const auto& entry : tests.sources) EXPECT_EQ(entry.first, names[i++]);

    const std::string beta = tests.sources.at("beta");
    // The program's own text follows the prelude. The #line directive restarts the numbering, so
    // compiler messages count from the first line of the program and not of the prelude.
    const std::string body = "\n#line 1\n__kernel void add_one(__global int* data) { data[get_global_id(0)] += 1; }\n";
    // Fatal, because the next line subtracts the sizes and an unsigned result would wrap if beta
    // were the shorter one.
    ASSERT_GT(beta.size(), body.size());
    EXPECT_EQ(beta.compare(beta.size() - body.size(), body.size(), body), 0) << beta.substr(beta.size() - 200);
    // The body above does not contain this name, so finding it shows that the prelude was put in
    // front.
    EXPECT_NE(beta.find("zb_sample_rg_bilinear"), std::string::npos);

    EXPECT_EQ(tests.hash, recomputeTag(tests));
    // The library's own set, whatever number of programs it holds.
    EXPECT_EQ(ubo::kernelSourcesHash().size(), 64u);
    EXPECT_EQ(ubo::kernelSourcesHash(), recomputeTag(ubo::builtinProgramSources()));
    // Different sets need different tags, or a cache written for one would be accepted for the
    // other.
    EXPECT_NE(ubo::kernelSourcesHash(), tests.hash);
}

// Reads eight bytes from the highest address down, so the value is little-endian on any host: 08
// 07 06 05 04 03 02 01 gives 0x0102030405060708. There is no bounds check; at + 8 must not exceed
// b.size().
uint64_t u64At(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

TEST(ProgramCacheFile, LayoutByteForByte) {
    // 64 characters fill the tag field exactly, with no terminator.
    const std::string tag(64, 'e');
    // Listed with zeta first, so the order found in the file shows the sorting by name.
    std::map<std::string, ubo::ProgramBinary> binaries = {{"zeta", {1, 2, 3}}, {"alpha", {9}}};
    const std::vector<uint8_t> file = ubo::encodeProgramCache(tag, 0x0102030405060708ULL, binaries);

    // The header is 64 bytes of hash, 64 of tag, 8 of key and 8 of count. With entries of 73 and
    // 75 bytes the file has 292.
    ASSERT_EQ(file.size(), 144u + (8 + 64 + 1) + (8 + 64 + 3));
    ubo::SHA3 hasher(256);
    // The hash covers what follows it, here bytes 64 to 291, and so includes the tag, the key and
    // the count.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 64), ubo::sha3_256Hex(hasher, file.data() + 64, file.size() - 64));
    EXPECT_EQ(std::string(file.begin() + 64, file.begin() + 128), tag);
    EXPECT_EQ(file[128], 0x08);  // little-endian
    EXPECT_EQ(u64At(file, 128), 0x0102030405060708ULL);
    EXPECT_EQ(u64At(file, 136), 2u);
    // Entries in name order: size, 64-byte zero-padded name, bytes.
    EXPECT_EQ(u64At(file, 144), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[152])), "alpha");
    // The name field runs from 152 to 215; after the 5 letters of alpha 59 zeros remain.
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 152 + 5, file.begin() + 216), std::vector<uint8_t>(59, 0));
    EXPECT_EQ(file[216], 9);
    // The second entry begins at 144 + 73 = 217, straight after alpha's single byte, so entries
    // are not aligned.
    EXPECT_EQ(u64At(file, 217), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[225])), "zeta");
    EXPECT_EQ(std::vector<uint8_t>(file.end() - 3, file.end()), (std::vector<uint8_t>{1, 2, 3}));
}

// The reader of the file's bytes, check by check; the entry walk stays inside the file.
TEST(ProgramCacheFile, ReaderOutcomes) {
    using R = ubo::ProgramCacheRead;
    const std::string tag(64, 'e');
    const uint64_t key = 77;
    const std::map<std::string, ubo::ProgramBinary> two = {{"alpha", {9}}, {"zeta", {1, 2, 3}}};
    const std::vector<uint8_t> good = ubo::encodeProgramCache(tag, key, two);
    // Works on a copy and renews the leading hash. Without this a damaged count, size or name
    // would be reported as kHash and the checks behind that one would not be reached.
    auto rehash = [](std::vector<uint8_t> f) {
        ubo::SHA3 hasher(256);
        const std::string h = ubo::sha3_256Hex(hasher, f.data() + 64, f.size() - 64);
        std::memcpy(f.data(), h.data(), 64);
        return f;
    };
    auto setU64 = [](std::vector<uint8_t>* f, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) (*f)[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    std::vector<uint8_t> flipped = good;
    // Offset 200 lies in the zero padding of the first name, so even a byte that carries no
    // content is covered by the hash.
    flipped[200] ^= 1;
    std::vector<uint8_t> countHigh = good;
    // Two entries are present and three announced: the walk reaches the end of the file with one
    // still to read.
    setU64(&countHigh, 136, 3);
    std::vector<uint8_t> sizeHigh = good;
    setU64(&sizeHigh, 144, uint64_t(1) << 62);
    std::vector<uint8_t> cut = good;
    // zeta announces three bytes and only two are left.
    cut.resize(good.size() - 1);
    std::vector<uint8_t> repeated = good;
    // The second name field starts at 225. Nine bytes replace "zeta" and keep the zero padding,
    // while the entry's data stays 1, 2, 3.
    std::memcpy(&repeated[144 + 8 + 64 + 1 + 8], "alpha\0\0\0\0", 9);  // the second entry named alpha too
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::string hash;
        uint64_t key;
        R want;
        // Entries in the output map after the call. The overrun rows expect 0 although alpha could
        // be read, so a partial result is dropped; a repeated name keeps what came before it.
        size_t kept;
    };
    const Case cases[] = {
        {"valid", good, tag, key, R::kOk, 2},
        {"no entries", ubo::encodeProgramCache(tag, key, {}), tag, key, R::kOk, 0},
        {"below the header", std::vector<uint8_t>(good.begin(), good.begin() + 143), tag, key, R::kShort, 0},
        {"a changed byte", flipped, tag, key, R::kHash, 0},
        {"other sources", good, std::string(64, 'f'), key, R::kSources, 0},
        {"a sources hash of another length", good, tag + "e", key, R::kSources, 0},
        {"another device", good, tag, key + 1, R::kDeviceKey, 0},
        {"count beyond the entries", rehash(countHigh), tag, key, R::kOverrun, 0},
        {"entry size beyond the file", rehash(sizeHigh), tag, key, R::kOverrun, 0},
        {"last entry cut", rehash(cut), tag, key, R::kOverrun, 0},
        {"a repeated name", rehash(repeated), tag, key, R::kDuplicate, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The map starts with a foreign entry, so the size check also shows that old content is
        // removed, on failures as well.
        std::map<std::string, ubo::ProgramBinary> got = {{"stale", {5}}};
        std::string duplicate;
        EXPECT_EQ(ubo::decodeProgramCache(c.file, c.hash, c.key, &got, &duplicate), c.want);
        EXPECT_EQ(got.size(), c.kept);
        if (c.want == R::kOk) {
            EXPECT_EQ(got, (c.kept == 2 ? two : std::map<std::string, ubo::ProgramBinary>{}));
        }
        if (c.want == R::kDuplicate) {
            EXPECT_EQ(duplicate, "alpha");
            // The first entry wins: alpha keeps 9 and is not overwritten by 1, 2, 3.
            EXPECT_EQ(got.at("alpha"), (ubo::ProgramBinary{9}));
        }
    }
}

}  // namespace
