/*
 * Checks what callers may rely on when they hold pointers into arrays and objects: an element
 * stays at its address while others are inserted, erased or sorted around it. It also checks that
 * copies share nothing with their source. Results are mostly compared as written JSON, which shows
 * content and order together.
 */
#include "platform/json/Value.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/json/JsonText.h"

namespace {

using sjson::Array;
using sjson::Object;
using sjson::Value;

TEST(ValueTest, ElementsKeepTheirAddressWhileSiblingsComeAndGo) {
    Array items{Value(1), Value("two"), Value(Object{})};
    Value* second = &items[1];
    Value* third = &items[2];
    for (int i = 0; i < 50; ++i) items.insert(items.begin(), Value(i));  // regrows the storage
    // Of the 53 elements, the front 49 (values 49 down to 1) go, which leaves 0 and the original
    // three.
    items.erase(items.begin(), items.begin() + 49);
    items.erase(items.begin() + 1);  // the first of the original three
    items.push_back(Value(true));
    ASSERT_EQ(4u, items.size());
    EXPECT_EQ(second, &items[1]);
    EXPECT_EQ(third, &items.at(2));
    // A write through the old pointer has to show up in the array's text below.
    third->getObject()["k"] = Value(3);
    EXPECT_EQ(R"([0,"two",{"k":3},true])", sjson::write(Value(items)));
    EXPECT_THROW(items.at(4), std::out_of_range);
}

TEST(ValueTest, MembersKeepTheirAddressAndKeyOrder) {
    Value document(Object{});
    Object& members = document.getObject();
    // Asking for a missing key creates it with a null value.
    Value* kept = &members["m"];
    for (const char* key : {"z", "a", "n", "b"}) members[key] = Value(key);
    members.erase("a");
    members.erase("n");
    EXPECT_EQ(kept, &members["m"]);
    *kept = Object{};  // a null turned into an object in place
    kept->getObject()["inner"] = Value(1.5);
    EXPECT_EQ(R"({"b":"b","m":{"inner":1.5},"z":"z"})", sjson::write(document));
}

TEST(ValueTest, CopiesAreDeepAndCompareByContent) {
    Value original;
    ASSERT_TRUE(sjson::read(R"({"list":[{"a":1},[2,3]],"x":null})", original));
    Value copy = original;
    EXPECT_EQ(original, copy);
    // The change is three levels down, so a copy that shared any of these levels would alter the
    // original too.
    copy.getObject()["list"].getArray()[0].getObject()["a"] = Value(9);
    EXPECT_NE(original, copy);
    EXPECT_EQ(R"({"list":[{"a":1},[2,3]],"x":null})", sjson::write(original));

    Array assigned;
    assigned = original.getObject()["list"].getArray();
    const Array& alias = assigned;
    assigned = alias;  // assigning to itself keeps the elements
    EXPECT_EQ(original.getObject()["list"].getArray(), assigned);
}

TEST(ValueTest, StableSortMovesNoElement) {
    // Value(1) and Value(1u) have equal sort keys but different types, so their order after the
    // sort can be seen.
    Array items{Value(3), Value(1), Value(2), Value(1u)};
    const Value* lastOne = &items[3];
    items.stableSort([](const Value& a, const Value& b) { return a.getReal() < b.getReal(); });
    EXPECT_EQ(R"([1,1,2,3])", sjson::write(Value(items)));
    EXPECT_EQ(lastOne, &items[1]);  // equal keys keep their order
    EXPECT_EQ(Value::Type::UInt, items[1].type());
}

}  // namespace
