#include "lattice/glue/LtServiceProvider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattice/middleware/metadata/ValueType.h"

namespace {

using KDX::LtServiceProvider;
using KDX::ParamData;

// A client's answer becomes a typed value only when it fits the declared type: a number
// outside the type's range is refused rather than cut to its width.
TEST(LtServiceProviderScalar, AnswersConvertOnlyWhenTheyFitTheType) {
    struct Case {
        std::uint8_t type;
        ltjson::Json json;
        bool accepted;
        std::int64_t expected;  // the value read back as a 64-bit integer
    };
    const std::vector<Case> cases = {
        {lattice::UINT8, 200, true, 200},
        {lattice::UINT8, 300, false, 0},
        {lattice::UINT8, -1, false, 0},
        {lattice::INT8, -128, true, -128},
        {lattice::INT16, 40000, false, 0},
        {lattice::UINT32, 4294967295.0, true, 4294967295LL},
        {lattice::BOOL, 2, true, 1},
        {lattice::BOOL, true, true, 1},
        {lattice::FLOAT, "1.5", false, 0},
        {lattice::STRING, 5, false, 0},
        {lattice::INT32, 7, true, 7},
    };
    for (const auto& c : cases) {
        ParamData data;
        EXPECT_EQ(c.accepted, LtServiceProvider::setScalarValue(c.type, c.json, data))
            << int(c.type) << " " << c.json.dump();
        EXPECT_EQ(c.accepted, data.hasValue) << c.json.dump();
        if (c.accepted) {
            ASSERT_NE(data.value, nullptr);
            const lattice::Value value = data.value->getValue();
            EXPECT_EQ(c.type, value.getType());
            EXPECT_EQ(c.expected, value.castTo<std::int64_t>()) << c.json.dump();
        }
    }
    ParamData text;
    ASSERT_TRUE(LtServiceProvider::setScalarValue(lattice::STRING, "abc", text));
    EXPECT_STREQ("abc", static_cast<const char*>(text.value->getValue().getData()));
    ParamData bytes;
    ASSERT_TRUE(LtServiceProvider::setScalarValue(lattice::BYTE_STREAM, "AAEC", bytes));
    EXPECT_EQ(lattice::LIST_OF_BYTES, bytes.value->getValue().getType());
}

}  // namespace
