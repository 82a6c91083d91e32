// Program-cache messages: wire bytes against hand-encoded expectations, unknown fields kept,
// merge and clear.
#include <gtest/gtest.h>

#include <string>

#include "binary_accessor.pb.h"

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

TEST(VBinaryAccessor, SerialisedBytesMatchTheHandEncoding) {
    BinaryAccessor::CLProgramBinary m;
    m.set_version(1);
    EXPECT_EQ(m.SerializeAsString(), bytes({0x08, 0x01}));

    m.set_sources_hash(std::string("\x00\xff", 2));
    m.set_options_hash("op");
    BinaryAccessor::CLDeviceBinary* d = m.add_devices();
    d->set_device_hash("D");
    d->mutable_binary()->assign("\x01\x02\x03", 3);
    d->set_binary_hash("h");
    // Fields in number order; the device entry as a nested length-delimited message.
    const std::string want = bytes({0x08, 0x01, 0x12, 0x02, 0x00, 0xff, 0x1a, 0x02, 'o', 'p', 0x22, 0x0b,
                                    0x12, 0x01, 'D', 0x1a, 0x03, 0x01, 0x02, 0x03, 0x22, 0x01, 'h'});
    EXPECT_EQ(m.SerializeAsString(), want);
    EXPECT_EQ(m.ByteSizeLong(), want.size());
    EXPECT_EQ(m.GetCachedSize(), static_cast<int>(want.size()));
    EXPECT_TRUE(m.IsInitialized());
    EXPECT_EQ(m.GetTypeName(), "BinaryAccessor.CLProgramBinary");
    EXPECT_EQ(d->GetTypeName(), "BinaryAccessor.CLDeviceBinary");

    BinaryAccessor::CLProgramBinary back;
    ASSERT_TRUE(back.ParseFromString(want));
    EXPECT_EQ(back.version(), 1);
    EXPECT_EQ(back.sources_hash(), std::string("\x00\xff", 2));
    ASSERT_EQ(back.devices_size(), 1);
    EXPECT_EQ(back.devices(0).binary(), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(back.devices(0).binary_hash(), "h");
}

TEST(VBinaryAccessor, EmptyInputAndUnknownFields) {
    BinaryAccessor::CLProgramBinary empty;
    ASSERT_TRUE(empty.ParseFromString(""));
    EXPECT_FALSE(empty.has_version());
    EXPECT_EQ(empty.version(), 0);
    EXPECT_EQ(empty.devices_size(), 0);

    // Field 5 (varint 7) after the known fields survives a round trip; a later known field is
    // written before it.
    const std::string in = bytes({0x28, 0x07, 0x08, 0x01});
    BinaryAccessor::CLProgramBinary m;
    ASSERT_TRUE(m.ParseFromString(in));
    EXPECT_EQ(m.version(), 1);
    EXPECT_EQ(m.SerializeAsString(), bytes({0x08, 0x01, 0x28, 0x07}));

    // A device entry with a field 1 keeps it; version read twice keeps the last value; a known
    // number with another wire type is kept as unknown too.
    const std::string dev = bytes({0x0a, 0x01, 'x', 0x12, 0x01, 'D'});
    BinaryAccessor::CLDeviceBinary d;
    ASSERT_TRUE(d.ParseFromString(dev));
    EXPECT_EQ(d.device_hash(), "D");
    EXPECT_EQ(d.SerializeAsString(), bytes({0x12, 0x01, 'D', 0x0a, 0x01, 'x'}));
    BinaryAccessor::CLProgramBinary twice;
    ASSERT_TRUE(twice.ParseFromString(bytes({0x08, 0x01, 0x08, 0x05, 0x0d, 1, 2, 3, 4})));
    EXPECT_EQ(twice.version(), 5);
    EXPECT_EQ(twice.SerializeAsString(), bytes({0x08, 0x05, 0x0d, 1, 2, 3, 4}));
}

TEST(VBinaryAccessor, MergeAppendsDevicesAndClearResets) {
    BinaryAccessor::CLProgramBinary a, b;
    a.set_version(1);
    a.add_devices()->set_device_hash("A");
    b.set_options_hash("o");
    b.add_devices()->set_device_hash("B");
    a.MergeFrom(b);
    EXPECT_EQ(a.version(), 1);
    EXPECT_EQ(a.options_hash(), "o");
    ASSERT_EQ(a.devices_size(), 2);
    EXPECT_EQ(a.devices(1).device_hash(), "B");
    a.Clear();
    EXPECT_FALSE(a.has_version());
    EXPECT_FALSE(a.has_options_hash());
    EXPECT_EQ(a.devices_size(), 0);
    EXPECT_EQ(a.SerializeAsString(), "");
}

}  // namespace
