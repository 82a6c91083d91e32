// The program cache file: every defect costs a compile and a rewrite, an intact file is used as
// it is, and a binary the driver refuses is replaced once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kel/kel_utils.h"
#include "opencl_test_util.h"
#include "runtime/cache_file.h"
#include "runtime/exception.h"
#include "runtime/opencl_context.h"
#include "runtime/program_registry.h"
#include "runtime/sha3.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes come through stream buffer iterators, which skip no whitespace. A path that cannot be
// opened gives an empty vector.
Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Numbers in the cache file are little-endian. Starting at byte 7 and shifting left puts b[at]
// lowest on a host of any byte order: 03 followed by seven zero bytes gives 3.
uint64_t u64At(const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

void putU64(Bytes* b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The first 64 bytes of a file hold the hex text of a SHA3-256 over the bytes from offset 64 to
// the end. The source hash, device key and entry count of the header are covered too, so an edit
// to them needs a new seal. The file has to be at least 64 bytes long.
std::string bodyHash(const Bytes& file) {
    ubo::SHA3 hasher(256);
    return ubo::sha3_256Hex(hasher, file.data() + 64, file.size() - 64);
}

// Re-seals a file after an edit of its body.
Bytes resealed(Bytes file) {
    // The 64 characters are copied without a terminator, since the source hash follows directly at
    // offset 64. The parameter is a copy, so the caller's vector stays as it was.
    const std::string hash = bodyHash(file);
    std::memcpy(file.data(), hash.data(), 64);
    return file;
}

struct Entry {
    std::string name;
    Bytes binary;
};

// Reads a cache file independently of the library; fails the test when it is malformed.
std::vector<Entry> parseEntries(const Bytes& file) {
    std::vector<Entry> entries;
    // Body hash, source hash, device key and entry count take 64 + 64 + 8 + 8 = 144 bytes, and the
    // first entry follows them.
    size_t pos = 144;
    const uint64_t count = u64At(file, 136);
    for (uint64_t i = 0; i < count; ++i) {
        // An entry opens with 8 bytes of binary size and 64 of name. EXPECT records the failure
        // but does not stop the loop, so the test after it has to leave before anything past the
        // end is read.
        EXPECT_LE(pos + 72, file.size());
        if (pos + 72 > file.size()) return entries;
        const uint64_t size = u64At(file, pos);
        const char* name = reinterpret_cast<const char*>(&file[pos + 8]);
        Entry e;
        // A name of the full 64 characters has no terminating zero, so the length search is
        // bounded by the field.
        e.name.assign(name, strnlen(name, 64));
        for (size_t k = e.name.size(); k < 64; ++k) EXPECT_EQ(file[pos + 8 + k], 0) << "name padding";
        pos += 72;
        EXPECT_LE(pos + size, file.size());
        if (pos + size > file.size()) return entries;
        e.binary.assign(file.begin() + static_cast<std::ptrdiff_t>(pos),
                        file.begin() + static_cast<std::ptrdiff_t>(pos + size));
        pos += size;
        entries.push_back(e);
    }
    EXPECT_EQ(pos, file.size()) << "bytes after the last entry";
    return entries;
}

// Tests derive their input files from a reference compiled on the device at hand, because binaries
// and device key depend on the driver. The reference is static, as gtest makes a new fixture
// object for each test.
class ProgramCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZB_REQUIRE_OPENCL();
        // A reference file, compiled once for the whole suite.
        if (reference_.empty()) {
            // The folder exists just for this block, so the bytes and the device key are copied
            // out of it. Later tests find reference_ filled and skip the compile.
            zbtest::TempDir dir;
            ubo::OpenclContext* ctx = fresh(dir.path());
            ASSERT_NE(ctx, nullptr);
            reference_ = readBytes(dir.file(ubo::kProgramCacheFileName));
            deviceKey_ = ctx->device_info().deviceKey;
            ASSERT_GT(reference_.size(), 144u);
        }
    }
    void TearDown() override { ubo::OpenclContext::release(); }

    // A new context over a registry that forgot everything, as at a process start.
    static ubo::OpenclContext* fresh(const std::string& dir) {
        // The order matters. getInstance hands back an existing context whatever the folder, so
        // the old one is released first. The registry outlives the context and would still offer
        // its binaries, so setSources resets it before the new setup looks for a file.
        ubo::OpenclContext::release();
        ubo::ProgramRegistry::instance().setSources(&zbtest::testProgramSources());
        return ubo::OpenclContext::getInstance(dir);
    }

    // The file written for the test programs on this device, checked byte for byte.
    static void expectWrittenFile(const std::string& path) {
        const Bytes file = readBytes(path);
        // A failed ASSERT returns from this helper alone, and the calling test goes on. The size
        // comes first because the header reads below need 144 bytes.
        ASSERT_GE(file.size(), 144u) << path;
        EXPECT_EQ(std::string(file.begin(), file.begin() + 64), bodyHash(file));
        EXPECT_EQ(std::string(file.begin() + 64, file.begin() + 128), zbtest::testProgramSources().hash);
        EXPECT_EQ(u64At(file, 128), deviceKey_);
        EXPECT_EQ(u64At(file, 136), 3u);
        const std::vector<Entry> entries = parseEntries(file);
        const std::vector<std::string> names = {"alpha", "beta", "rgtest"};
        ASSERT_EQ(entries.size(), names.size());
        const auto& binaries = ubo::ProgramRegistry::instance().binaries;
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(entries[i].name, names[i]);
            EXPECT_FALSE(entries[i].binary.empty());
            ASSERT_EQ(binaries.count(names[i]), 1u);
            EXPECT_EQ(entries[i].binary, binaries.at(names[i])) << names[i];
        }
    }

    static Bytes reference_;
    static uint64_t deviceKey_;
};

Bytes ProgramCacheTest::reference_;
uint64_t ProgramCacheTest::deviceKey_ = 0;

// Each case plants one defect and names the log line of the check that must catch it. An edit
// without a new seal stops at the body hash; a resealed one gets past it to the check of the
// edited field itself. Whatever the defect, setup must succeed, compile, and leave a file that
// passes expectWrittenFile.
TEST_F(ProgramCacheTest, DefectiveFilesAreRebuiltAndRewritten) {
    const std::vector<Entry> entries = parseEntries(reference_);
    ASSERT_EQ(entries.size(), 3u);
    struct Case {
        const char* label;
        std::function<Bytes()> make;  // the file to start from; empty: none
        const char* log;
    };
    const Case cases[] = {
        {"missing", [] { return Bytes(); }, "Trying to compile from sources, and write to "},
        {"cut to 100 bytes", [] { return Bytes(reference_.begin(), reference_.begin() + 100); },
         "Need to recompile, because of reading file with illeagal size "},
        {"one byte changed after offset 64",
         [] {
             Bytes b = reference_;
             // Offset 200 falls in the padding of the first name field, which spans 152 to 215.
             // The file is not resealed, so the body hash no longer matches.
             b[200] ^= 0x01;
             return b;
         },
         "Need to recompile, because of reading file with illeagal hash "},
        {"another build's sources",
         [] {
             Bytes b = reference_;
             std::memset(&b[64], 'f', 64);
             return resealed(b);
         },
         "Need to recompile, because of reading file with old sources "},
        {"another device or driver",
         [] {
             Bytes b = reference_;
             putU64(&b, 128, deviceKey_ + 1);
             return resealed(b);
         },
         "Binary key does not match, Need to recompile."},
        {"an entry running past the end",
         [] {
             Bytes b = reference_;
             putU64(&b, 144, u64At(b, 144) + b.size());
             return resealed(b);
         },
         "Need to recompile, because of reading file with illeagal size "},
        {"more entries than the file holds",
         [] {
             Bytes b = reference_;
             // The file holds three entries, so a fourth would have to start exactly at its end,
             // where no entry head of 72 bytes fits.
             putU64(&b, 136, 4);
             return resealed(b);
         },
         "Need to recompile, because of reading file with illeagal size "},
        {"a name twice",
         [] {
             Bytes b = reference_;
             // The second entry follows the head and binary of the first: with a first binary of
             // 1000 bytes it starts at 144 + 72 + 1000 = 1216. Copying the name field turns beta
             // into a second alpha.
             const size_t second = 144 + 72 + u64At(b, 144);
             std::memcpy(&b[second + 8], &b[144 + 8], 64);
             return resealed(b);
         },
         "Failed to insert program binariy alpha"},
    };
    for (const Case& c : cases) {
        zbtest::TempDir dir;
        const std::string path = dir.file(ubo::kProgramCacheFileName);
        const Bytes start = c.make();
        if (!start.empty()) writeBytes(path, start);
        zbtest::LogCapture logs(6);
        ubo::OpenclContext* ctx = fresh(dir.path());
        ASSERT_NE(ctx, nullptr) << c.label;
        EXPECT_TRUE(logs.contains(c.log)) << c.label << "\n" << logs.all();
        EXPECT_TRUE(ubo::ProgramRegistry::instance().fromSources) << c.label;
        expectWrittenFile(path);
        EXPECT_NO_THROW(ctx->createKernel("beta", "add_one")) << c.label;
    }
}

TEST_F(ProgramCacheTest, IntactFileIsUsedWithoutCompiling) {
    zbtest::TempDir dir;
    const std::string path = dir.file(ubo::kProgramCacheFileName);
    writeBytes(path, reference_);
    zbtest::LogCapture logs(6);
    ubo::OpenclContext* ctx = fresh(dir.path());
    ASSERT_NE(ctx, nullptr);
    // The silent log and fromSources show that nothing was compiled, and the byte comparison that
    // the file came through setup unchanged.
    EXPECT_FALSE(logs.contains("Trying to compile")) << logs.all();
    EXPECT_FALSE(logs.contains("Need to recompile")) << logs.all();
    EXPECT_FALSE(ubo::ProgramRegistry::instance().fromSources);
    EXPECT_EQ(readBytes(path), reference_);
    const std::vector<Entry> entries = parseEntries(reference_);
    for (const Entry& e : entries) EXPECT_EQ(ubo::ProgramRegistry::instance().binaries.at(e.name), e.binary);
    cl::Kernel kernel = ctx->createKernel("alpha", "fill_value");
    EXPECT_NE(kernel(), nullptr);
}

TEST_F(ProgramCacheTest, EmptyFileMeansNoPrograms) {
    zbtest::TempDir dir;
    const std::string path = dir.file(ubo::kProgramCacheFileName);
    // A header alone with a count of 0 is a valid file once resealed. It is taken as it stands, so
    // the registry counts as built without binaries, and createKernel reports the missing program
    // instead of compiling.
    Bytes b(reference_.begin(), reference_.begin() + 144);
    putU64(&b, 136, 0);
    b = resealed(b);
    writeBytes(path, b);
    ubo::OpenclContext* ctx = fresh(dir.path());
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ubo::ProgramRegistry::instance().built);
    EXPECT_TRUE(ubo::ProgramRegistry::instance().binaries.empty());
    EXPECT_EQ(readBytes(path), b);
    try {
        ctx->createKernel("alpha", "fill_value");
        ADD_FAILURE() << "no exception";
    } catch (const ubo::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to find program binary alpha\n", 0), 0u) << e.what();
    }
}

TEST_F(ProgramCacheTest, RejectedBinaryIsRebuiltOnce) {
    // A sealed file for this device whose alpha binary the driver cannot take.
    const std::vector<Entry> entries = parseEntries(reference_);
    std::map<std::string, ubo::ProgramBinary> binaries;
    for (const Entry& e : entries) binaries[e.name] = e.binary;
    // Hash, key and sizes of the encoded file are right, so setup accepts it. The bad bytes come
    // to light when createKernel hands them to the driver.
    binaries["alpha"] = ubo::ProgramBinary(300, 0x5a);
    const Bytes broken = ubo::encodeProgramCache(zbtest::testProgramSources().hash, deviceKey_, binaries);

    zbtest::TempDir dir;
    const std::string path = dir.file(ubo::kProgramCacheFileName);
    writeBytes(path, broken);
    zbtest::LogCapture logs(6);
    ubo::OpenclContext* ctx = fresh(dir.path());
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(logs.contains("Need to recompile")) << logs.all();

    cl::Kernel kernel = ctx->createKernel("alpha", "fill_value");
    EXPECT_NE(kernel(), nullptr);
    EXPECT_TRUE(logs.contains("program alpha: the driver rejects the cached binary")) << logs.all();
    EXPECT_TRUE(ubo::ProgramRegistry::instance().fromSources);
    expectWrittenFile(path);
    // The other programs work from the fresh binaries as well.
    EXPECT_NO_THROW(ctx->createKernel("rgtest", "rg_swap"));

    // Binaries compiled in this process that the driver refuses are an error, not a loop.
    ubo::ProgramRegistry::instance().binaries["beta"] = ubo::ProgramBinary(10, 0x11);
    try {
        ctx->createKernel("beta", "add_one");
        ADD_FAILURE() << "no exception";
    } catch (const ubo::Error& e) {
        const std::string what = e.what();
        // A driver may refuse bad bytes when the program is created or when it is built, so either
        // message is accepted.
        EXPECT_TRUE(what.rfind("Failed to create program from binary, name: \nbeta", 0) == 0 ||
                    what.rfind("Failed to build program binary beta, build log: ", 0) == 0)
            << what;
    }
    EXPECT_EQ(logs.count("the driver rejects the cached binary"), 1);
}

TEST_F(ProgramCacheTest, FolderWithoutWriteAccessOrNone) {
    // The parent folder does not exist, so the file can be neither read nor created. Setup must
    // still give a working context from the compiled programs.
    const std::string folder = "/nonexistent/zb_cache";
    {
        zbtest::LogCapture logs(6);
        ubo::OpenclContext* ctx = fresh(folder);
        ASSERT_NE(ctx, nullptr);
        EXPECT_TRUE(logs.contains("Failed to open " + folder + "/zamu_bilta_kernels.bin. Cannot write program files"))
            << logs.all();
        bool warned = false;
        for (const auto& line : logs.lines()) warned |= line.level == 5 && line.text.find("Cannot write") != std::string::npos;
        EXPECT_TRUE(warned);
        EXPECT_NO_THROW(ctx->createKernel("beta", "add_one"));
    }
    {
        // No folder: compiled, nothing read or written.
        zbtest::LogCapture logs(6);
        // An empty folder name turns the cache file off. The compile shows in fromSources, while
        // the log lines that go with reading and writing a file stay out.
        ubo::OpenclContext* ctx = fresh("");
        ASSERT_NE(ctx, nullptr);
        EXPECT_FALSE(logs.contains("Trying to compile")) << logs.all();
        EXPECT_FALSE(logs.contains("Cannot write")) << logs.all();
        EXPECT_TRUE(ubo::ProgramRegistry::instance().fromSources);
        EXPECT_NO_THROW(ctx->createKernel("beta", "add_one"));
    }
}

}  // namespace

namespace {

// What the cache readers see at a path: only a regular file within the limit is read, and a longer
// one is refused from its size alone.
TEST(CacheFile, ReadsOnlyRegularFilesWithinTheLimit) {
    zbtest::TempDir dir;
    const std::string fifo = dir.file("fifo"), folder = dir.file("folder"), small = dir.file("small"),
                      large = dir.file("large");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    dir.write("small", std::string("abc\0def", 7));
    dir.write("large", "");
    // Growing an empty file with truncate fills it with zero bytes. It ends up one byte over the
    // limit of 4096 used in the loop.
    ASSERT_EQ(truncate(large.c_str(), 4097), 0);
    struct Case {
        std::string path;
        ubo::CacheFileRead expect;
        std::string bytes;
    };
    const Case cases[] = {{small, ubo::CacheFileRead::kOk, std::string("abc\0def", 7)},
                          {dir.file("missing"), ubo::CacheFileRead::kUnreadable, ""},
                          {folder, ubo::CacheFileRead::kUnreadable, ""},
                          {fifo, ubo::CacheFileRead::kUnreadable, ""},
                          {large, ubo::CacheFileRead::kTooLarge, ""}};
    for (const Case& c : cases) {
        // Both outputs start with values that are wrong for a refused path, so a call that returns
        // without setting them is caught.
        std::string bytes = "stale";
        ubo::CacheFileRead got = ubo::CacheFileRead::kOk;
        EXPECT_TRUE(zbtest::returnsWithoutAReader(c.path, [&] { got = ubo::readCacheFile(c.path, 4096, &bytes); }))
            << c.path;
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expect)) << c.path;
        EXPECT_EQ(bytes, c.bytes) << c.path;
    }
    std::string bytes;
    // The limit is inclusive: the same 4097 bytes pass here and were refused at 4096.
    EXPECT_EQ(ubo::readCacheFile(large, 4097, &bytes), ubo::CacheFileRead::kOk);
    EXPECT_EQ(bytes, std::string(4097, '\0'));
    // Writing: a regular file is replaced; a FIFO without a reader or a folder is refused at once.
    EXPECT_TRUE(ubo::writeCacheFile(small, "xy", 2));
    EXPECT_EQ(zbtest::readFile(small), "xy");
    for (const std::string& path : {fifo, folder}) {
        bool written = true;
        EXPECT_TRUE(zbtest::returnsWithoutAReader(path, [&] { written = ubo::writeCacheFile(path, "xy", 2); })) << path;
        EXPECT_FALSE(written) << path;
    }
}

TEST_F(ProgramCacheTest, APathThatIsNoRegularFileIsRebuiltWithoutBlocking) {
    struct Case {
        const char* label;
        int (*make)(const char* path);
    };
    const Case cases[] = {
        {"FIFO", [](const char* path) { return mkfifo(path, 0600); }},
        {"folder", [](const char* path) { return mkdir(path, 0700); }},
    };
    for (const Case& c : cases) {
        zbtest::TempDir dir;
        const std::string path = dir.file(ubo::kProgramCacheFileName);
        ASSERT_EQ(c.make(path.c_str()), 0) << c.label;
        zbtest::LogCapture logs(6);
        ubo::OpenclContext* ctx = nullptr;
        // Opening a FIFO normally blocks until its other end is opened. The whole setup therefore
        // runs inside the helper, which covers the read and the later attempt to write.
        EXPECT_TRUE(zbtest::returnsWithoutAReader(path, [&] { ctx = fresh(dir.path()); })) << c.label;
        ASSERT_NE(ctx, nullptr) << c.label;
        EXPECT_TRUE(logs.contains("Trying to compile from sources, and write to ")) << c.label << "\n" << logs.all();
        EXPECT_TRUE(logs.contains("Cannot write program files")) << c.label << "\n" << logs.all();
        EXPECT_TRUE(ubo::ProgramRegistry::instance().fromSources) << c.label;
        EXPECT_NO_THROW(ctx->createKernel("beta", "add_one")) << c.label;
        struct stat st {};
        // The failed write must neither remove the node nor put a regular file in its place.
        ASSERT_EQ(stat(path.c_str(), &st), 0) << c.label;
        EXPECT_FALSE(S_ISREG(st.st_mode)) << c.label << ": left as it was";
    }
}

}  // namespace
