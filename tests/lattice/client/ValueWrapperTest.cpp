/*
 * Checks that the client wrappers lend out correct views of what they hold: getValue() gives a
 * lattice::Value whose type, flags and data are compared with the original. expectView does this
 * for the scalar types and also copies into an empty wrapper; text, the placeholder and byte
 * streams are checked by hand. The last test counts releases through a fake codec, so its nested
 * scopes fix the order in which views, copies and holder end. Data is read after temporary views
 * are gone, so a wrapper must outlive each use of its data pointer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "lattice/client/StreamValue.h"
#include "lattice/client/Value.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/value/StructureCodecFake.h"

namespace ltclient {
namespace {

template <typename T>
void expectView(const T& held, std::uint16_t tag) {
    Value<T> wrapper(held);
    const lattice::Value view = wrapper.getValue();
    EXPECT_EQ(view.getType(), tag);
    EXPECT_EQ(view.getFlags(), 3u);
    // A failed ASSERT leaves just this helper, before memcpy could read from null; the calling
    // test goes on with its next type.
    ASSERT_NE(view.getData(), nullptr);
    T read;
    std::memcpy(&read, view.getData(), sizeof(T));
    EXPECT_EQ(read, held) << tag;

    // An empty wrapper hands out nothing until it copies another.
    Value<T> empty;
    EXPECT_EQ(empty.getValue().getType(), lattice::NONE);
    EXPECT_EQ(empty.getValue().getData(), nullptr);
    empty.copy(wrapper);
    ASSERT_NE(empty.getValue().getData(), nullptr);
    // Different addresses show that the copy has storage of its own rather than sharing the
    // source's.
    EXPECT_NE(empty.getValue().getData(), view.getData());
    std::memcpy(&read, empty.getValue().getData(), sizeof(T));
    EXPECT_EQ(read, held);
}

TEST(ValueWrapperTest, ScalarsTextAndPlaceholder) {
    // Several values fit their own type but not its neighbour: 200 passes the 127 of a signed
    // char, 60000 the 32767 of a short, and 4000000000 the 2147483647 of an int.
    expectView<bool>(true, lattice::BOOL);
    expectView<signed char>(-3, lattice::INT8);
    expectView<unsigned char>(200, lattice::UINT8);
    expectView<short>(-300, lattice::INT16);
    expectView<unsigned short>(60000, lattice::UINT16);
    expectView<int>(-70000, lattice::INT32);
    expectView<unsigned int>(4000000000u, lattice::UINT32);
    expectView<long long>(-5000000000LL, lattice::INT64);
    expectView<unsigned long long>(18000000000000000000ULL, lattice::UINT64);
    expectView<float>(1.5f, lattice::FLOAT);
    expectView<double>(-2.25, lattice::DOUBLE);

    Value<std::string> text(std::string("abc"));
    const lattice::Value view = text.getValue();
    EXPECT_EQ(view.getType(), lattice::STRING);
    EXPECT_STREQ(static_cast<const char*>(view.getData()), "abc");

    Value<lattice::NoType> placeholder(lattice::NoType{});
    EXPECT_EQ(placeholder.getValue().getType(), lattice::NONE);
    // The type is NONE as for an empty wrapper, but here the data pointer is set: a held
    // placeholder and nothing held differ in that alone.
    EXPECT_NE(placeholder.getValue().getData(), nullptr);
}

TEST(ValueWrapperTest, StreamBlockCarriesItsLength) {
    std::vector<std::uint8_t> bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    StreamValue stream(bytes.data(), bytes.size());
    const lattice::Value view = stream.getValue();
    EXPECT_EQ(view.getType(), lattice::LIST_OF_BYTES);
    EXPECT_EQ(view.getFlags(), 3u);
    // The block starts with nine bytes: a zero, then the length in eight bytes, lowest first. For
    // 300 bytes that is 44, 1 and zeros, as 44 + 1 * 256 = 300.
    const auto* header = static_cast<const std::uint8_t*>(view.getData());
    EXPECT_EQ(std::vector<std::uint8_t>(header, header + 9),
              (std::vector<std::uint8_t>{0, 44, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::memcmp(header + 9, bytes.data(), bytes.size()), 0);

    StreamValue empty(nullptr, 0);
    EXPECT_EQ(static_cast<const lattice::ByteStream*>(empty.getValue().getData())->getTotalLength(),
              0u);
    // The vector holds 300 bytes, so the length must be refused before anything is read from it.
    EXPECT_THROW(StreamValue(bytes.data(), 0x1000000), std::length_error);
}

// A decoded structure held by the wrapper is released once, with the wrapper; views and
// copies never release it.
TEST(ValueWrapperTest, HeldStructureIsReleasedOnce) {
    constexpr std::uint8_t kVersion = 7;
    lattice::test::StructureCodecFake codec(kVersion);
    std::uint64_t image = 0;
    const auto decoded = static_cast<std::uint8_t>(lattice::Value::kFlagTypeValid |
                                                   (lattice::Value::STORAGE_DESERIALIZED << 2) |
                                                   lattice::Value::kFlagClearedOnCopy);
    {
        Value<lattice::Value> held(lattice::Value(lattice::test::StructureCodecFake::kKnownType,
                                                  decoded, kVersion, &image));
        {
            // The view and the copy both end with this inner scope while the holder lives on, so a
            // release by either would show in codec.cleaned below.
            const lattice::Value view = held.getValue();
            EXPECT_EQ(view.getType(), lattice::test::StructureCodecFake::kKnownType);
            EXPECT_EQ(view.getFlags() & lattice::Value::kFlagClearedOnCopy, 0);
            EXPECT_EQ(view.getData(), &image);
            Value<lattice::Value> copy;
            copy.copy(held);
        }
        EXPECT_TRUE(codec.cleaned.empty());
    }
    ASSERT_EQ(codec.cleaned.size(), 1u);
    EXPECT_EQ(codec.cleaned[0].first, &image);

    Value<lattice::Value> none;
    EXPECT_EQ(none.getValue().getType(), lattice::NONE);
    EXPECT_EQ(none.getValue().getFlags(), 3u);
}

}  // namespace
}  // namespace ltclient
