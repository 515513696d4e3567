/*
 * Holds the JSON and the property tree kind of log container to one interface by running each
 * parameterised test once per kind. The tests write and read values by dotted keys and branch
 * where the kinds are meant to differ. Containers and arrays handed out by a getter are views of
 * live data, while storing one makes a copy, and many expectations rest on that difference.
 * Logging is captured as well, because some failed writes are only logged and do not throw. The
 * plain tests at the end cover construction failures, key parsing and null handling, and the
 * factory's answer to an unknown kind.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "legacy/model/base/ModelTestSupport.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerFactory.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "platform/json/JsonText.h"
#include "platform/json/Value.h"

namespace {

using modeltest::LogCapture;
using Vellum::LogArray;
using Vellum::LogContainer;

// Each test runs against both kinds; where the kinds answer differently, both answers are checked.
class LogContainerTest : public ::testing::TestWithParam<LogContainer::ContainerType> {
protected:
    bool json() const { return GetParam() == LogContainer::JSON; }
    // Elements have to come from here or from the kind under test, since storing a container of
    // the other kind throws.
    std::shared_ptr<LogContainer> make() const {
        if (json()) return std::make_shared<Vellum::LogContainerJsonImpl>();
        return std::make_shared<Vellum::LogContainerPtreeImpl>();
    }
    std::shared_ptr<LogArray> makeArray() const {
        if (json()) return std::make_shared<Vellum::LogArrayJsonImpl>();
        return std::make_shared<Vellum::LogArrayPtreeImpl>();
    }
    std::shared_ptr<LogContainer> withNumber(const char* key, double value) const {
        auto c = make();
        c->setDouble(key, value);
        return c;
    }
    // The numbers at `key` of the array's elements, in order.
    static std::vector<double> numbers(LogArray& array, const std::string& key) {
        std::vector<double> out;
        for (size_t i = 0; i < array.size(); ++i)
            out.push_back(array.getContainer(i)->getDouble(key));
        return out;
    }

    // As a member it captures from before the test body until after it, so the tests can query the
    // counts at any point.
    LogCapture mLog;
};

TEST_P(LogContainerTest, SettingAThreePartPathCreatesTheLevels) {
    auto c = make();
    c->setInt("a.b.c", 42);
    EXPECT_TRUE(c->hasContainer("a"));
    EXPECT_TRUE(c->hasContainer("a.b"));
    EXPECT_TRUE(c->hasProperty("a.b.c"));
    EXPECT_EQ(42, c->getInt("a.b.c"));
    // Only direct children count. The container holds just "a"; the deeper levels belong to it.
    EXPECT_EQ(1u, c->size());
    EXPECT_EQ(LogContainer::ContainerType(GetParam()), c->getContainerType());
}

TEST_P(LogContainerTest, MissingPathsThrow) {
    auto c = make();
    // A decoy: a lookup of "a.b" that skipped the missing "a" would find this value.
    c->setString("b", "top-level b");
    EXPECT_FALSE(c->hasProperty("a.b"));
    if (json()) {
        try {
            c->getString("a.b");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Couldn't find the object with key a.b", e.what());
        }
        EXPECT_THROW(c->getString(""), std::runtime_error);
        EXPECT_THROW(c->getContainer("x"), std::runtime_error);
        EXPECT_THROW(c->getArray("x"), std::runtime_error);
    } else {
        // The property tree kind lets Boost's own exception through, where the JSON kind throws a
        // runtime_error with its own message.
        EXPECT_THROW(c->getString("a.b"), boost::property_tree::ptree_bad_path);
        EXPECT_THROW(c->getContainer("x"), boost::property_tree::ptree_bad_path);
    }
}

TEST_P(LogContainerTest, SettingBelowAValue) {
    auto c = make();
    c->setInt("n", 5);
    // A JSON number cannot have members, so the JSON kind drops this write, logs an error and
    // keeps the 5. The call does not throw, so a caller learns of it only from the log.
    c->setInt("n.x", 1);
    EXPECT_EQ(5, c->getInt("n"));
    if (json()) {
        EXPECT_FALSE(c->hasProperty("n.x"));
        EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, "Setting value failed."));
    } else {
        EXPECT_EQ(1, c->getInt("n.x"));  // a node holds text and children at once
    }
}

TEST_P(LogContainerTest, EmptyKeySetters) {
    auto c = make();
    // With an empty key the property tree kind writes the container's own text, so the 3 below
    // replaces "own text". The JSON kind ignores both writes without a log line.
    c->setString("", "own text");
    c->setInt("", 3);
    if (json()) {
        EXPECT_TRUE(c->empty());
        EXPECT_EQ(0u, LogCapture::total());
    } else {
        EXPECT_EQ("3", c->getString(""));
        EXPECT_TRUE(c->empty());  // text only, no children
    }
}

TEST_P(LogContainerTest, NumberTypes) {
    auto c = make();
    c->setDouble("half", 1.5);
    c->setDouble("two", 2.0);
    c->setInt("int", -7);
    c->setUint("big", 4000000000u);
    // 1.5 is not a whole number, so neither kind rounds or cuts it.
    EXPECT_ANY_THROW(c->getInt("half"));
    EXPECT_DOUBLE_EQ(-7.0, c->getDouble("int"));
    EXPECT_EQ(4000000000u, c->getUint("big"));
    if (json()) {
        // The JSON kind remembers that the value was stored as a real and refuses it as an int,
        // although 2.0 is whole. The property tree kind stores the text "2", which parses as an
        // int.
        EXPECT_THROW(c->getInt("two"), std::runtime_error);
        // 4000000000 - 4294967296 = -294967296.
        EXPECT_EQ(-294967296, c->getInt("big"));  // truncated to 32 bits
    } else {
        EXPECT_EQ("2", c->getString("two"));
        EXPECT_EQ(2, c->getInt("two"));
        // Here the text "4000000000" is parsed again and does not fit an int, so the read fails
        // instead of wrapping.
        EXPECT_THROW(c->getInt("big"), boost::property_tree::ptree_bad_data);
        // Written with 17 significant digits, enough for the text to read back as exactly the same
        // double.
        EXPECT_EQ("0.10000000000000001", withNumber("x", 0.1)->getString("x"));
    }
}

TEST_P(LogContainerTest, Booleans) {
    auto c = make();
    c->setBool("flag", true);
    EXPECT_TRUE(c->getBool("flag"));
    if (json()) {
        // The JSON kind does not turn a bool into text. The property tree kind holds only text, so
        // it gives "true", and it also reads a stored 1 as true.
        EXPECT_THROW(c->getString("flag"), std::runtime_error);
    } else {
        EXPECT_EQ("true", c->getString("flag"));
        c->setInt("one", 1);
        EXPECT_TRUE(c->getBool("one"));
    }
}

TEST_P(LogContainerTest, EnumerationOrder) {
    auto c = make();
    c->setInt("zeta", 1);
    c->setString("alpha", "x");
    c->setInt("mid.inner", 2);
    std::string name;
    std::vector<std::string> names;
    // The loop ends at the first null result. Plain values such as "zeta" must therefore give a
    // non-null result too, or the names behind them would be missing. JSON members come sorted by
    // name, property tree members in the order they were set.
    for (size_t i = 0; auto member = c->getContainer(i, name); ++i) names.push_back(name);
    if (json())
        EXPECT_EQ((std::vector<std::string>{"alpha", "mid", "zeta"}), names);
    else
        EXPECT_EQ((std::vector<std::string>{"zeta", "alpha", "mid"}), names);
    EXPECT_EQ(nullptr, c->getContainer(3, name));
    EXPECT_EQ(nullptr, c->getArray(3, name));
}

TEST_P(LogContainerTest, DottedErase) {
    auto c = make();
    c->setInt("x.y", 1);
    c->setInt("x.z", 2);
    // The JSON kind follows the dots and removes the inner member. The property tree kind does not
    // take the key as a path, so "x.y" survives there.
    c->erase("x.y");
    // Erasing something that does not exist is no error in either kind, and the log count at the
    // end confirms it.
    c->erase("missing.key");
    EXPECT_EQ(!json(), c->hasProperty("x.y"));
    EXPECT_TRUE(c->hasProperty("x.z"));
    c->erase("x");
    EXPECT_TRUE(c->empty());
    EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_ERROR, ""));
}

TEST_P(LogContainerTest, ArraysAndNames) {
    auto c = make();
    auto element = make();
    element->setInt("v", 1);
    auto a = makeArray();
    // The second argument names the element. It matters to the property tree kind, which stores
    // elements as children of that name; three pushes give three children called "Sample".
    a->push_back(element.get(), "Sample");
    a->push_back(int32_t{-4}, "Sample");
    // A string literal converts to bool by a standard conversion, which C++ prefers to building a
    // std::string, so the choice of overload needs checking here.
    a->push_back("text", "Sample");
    ASSERT_EQ(3u, a->size());
    EXPECT_EQ(1, a->getContainer(0)->getInt("v"));
    EXPECT_EQ(-4, a->getInt(1));
    EXPECT_EQ("text", a->getString(2));  // a text literal stays text
    c->setArray("Samples", a);
    auto stored = c->getArray("Samples");
    EXPECT_EQ(3u, stored->size());
    if (!json()) {
        auto tree = static_cast<Vellum::LogContainerPtreeImpl&>(*c).mpTree;
        EXPECT_EQ(3u, tree->get_child("Samples").count("Sample"));
    }
    // The copy is independent of its source.
    a->erase(0);
    EXPECT_EQ(3u, stored->size());
}

TEST_P(LogContainerTest, InsertAtTheSize) {
    auto a = makeArray();
    auto e = make();
    for (int v : {1, 2}) {
        // The same container is changed and pushed again. This works because push_back stores a
        // copy, so earlier elements keep their values.
        e->setInt("v", v);
        a->push_back(e.get(), "");
    }
    e->setInt("v", 0);
    a->insert(0, e.get(), "");
    e->setInt("v", 9);
    // The array holds three elements, so 3 is one past the last index. The JSON kind appends the
    // 9, while the property tree kind leaves the array unchanged.
    a->insert(3, e.get(), "");
    if (json())
        EXPECT_EQ((std::vector<double>{0, 1, 2, 9}), numbers(*a, "v"));
    else
        EXPECT_EQ((std::vector<double>{0, 1, 2}), numbers(*a, "v"));
}

TEST_P(LogContainerTest, SortToleratesCloseValuesOnlyInJson) {
    auto a = makeArray();
    // 1.0 and 0.99995 differ by 0.00005, which the JSON kind treats as equal, so they keep the
    // order in which they were added. The property tree kind compares exactly and puts 0.99995
    // first.
    for (double v : {1.0, 0.99995, 0.5}) a->push_back(withNumber("k", v).get(), "");
    a->sortDouble("k", nullptr);
    if (json())
        EXPECT_EQ((std::vector<double>{0.5, 1.0, 0.99995}), numbers(*a, "k"));
    else
        EXPECT_EQ((std::vector<double>{0.5, 0.99995, 1.0}), numbers(*a, "k"));

    // A missing key counts as 0; a converter reads the value as text.
    auto b = makeArray();
    auto text = make();
    for (const char* v : {"3", "-1", "2"}) {
        text->setString("k", v);
        b->push_back(text.get(), "");
    }
    // Has no "k" and so sorts as 0, between -1 and 2. It is shown as "-" in the order below.
    b->push_back(make().get(), "");
    b->sortDouble("k", [](const std::string& s) { return std::stod(s); });
    std::vector<std::string> order;
    for (size_t i = 0; i < b->size(); ++i) {
        auto e = b->getContainer(i);
        order.push_back(e->hasProperty("k") ? e->getString("k") : "-");
    }
    EXPECT_EQ((std::vector<std::string>{"-1", "-", "2", "3"}), order);

    // A failing converter leaves the order as it was.
    EXPECT_ANY_THROW(
        b->sortDouble("k", [](const std::string&) -> double { throw std::runtime_error("no"); }));
    EXPECT_EQ("-1", b->getContainer(0)->getString("k"));
}

TEST_P(LogContainerTest, ViewsSeeAndMakeChanges) {
    auto c = make();
    c->setInt("v.a", 1);
    auto view = c->getContainer("v");
    // These names sort on both sides of "v", so adding and erasing them can move the neighbours of
    // the viewed member. The view must go on referring to "v" itself.
    for (const char* sibling : {"u", "w", "a", "z", "v0"}) c->setInt(sibling, 0);
    c->erase("u");
    c->erase("z");
    c->setInt("v.b", 2);
    EXPECT_EQ(1, view->getInt("a"));
    EXPECT_EQ(2, view->getInt("b"));
    // The other direction: a write through the view lands in the container it came from.
    view->setString("c", "from view");
    EXPECT_EQ("from view", c->getString("v.c"));
}

TEST_P(LogContainerTest, ElementViewsSurviveInsertAndErase) {
    auto c = make();
    auto e = make();
    c->setArray("list", makeArray());
    // A view, not a copy, so the elements pushed to it below become part of c.
    auto list = c->getArray("list");
    for (int v : {10, 20, 30}) {
        e->setInt("v", v);
        list->push_back(e.get(), "");
    }
    auto middle = list->getContainer(1);
    e->setInt("v", 5);
    // The element with 20 moves from index 1 to 21. Erasing the first element brings it to 20, and
    // erasing the last one, the 30, leaves it at the end of 21 elements.
    for (int i = 0; i < 20; ++i) list->insert(0, e.get(), "");  // enough to regrow storage
    list->erase(0);
    list->erase(list->size() - 1);
    EXPECT_EQ(20, middle->getInt("v"));
    middle->setInt("w", 7);
    EXPECT_EQ(7, c->getArray("list")->getContainer(20)->getInt("w"));
}

TEST_P(LogContainerTest, BrokenPreconditionsThrow) {
    auto a = makeArray();
    a->push_back(1u, "");
    // With one element, 1 is the first index out of range. All four calls must throw, and the size
    // check afterwards shows that nothing was removed or added.
    EXPECT_THROW(a->getInt(1), std::out_of_range);
    EXPECT_THROW(a->getContainer(1), std::out_of_range);
    EXPECT_THROW(a->setValue(1, 2.0), std::out_of_range);
    EXPECT_THROW(a->erase(1), std::out_of_range);
    EXPECT_EQ(1u, a->size());

    // Sources of the other kind are refused.
    Vellum::LogContainerJsonImpl otherJson;
    Vellum::LogContainerPtreeImpl otherTree;
    // The cast gives both branches of the conditional a common type, as pointers to the two
    // unrelated implementations have none.
    LogContainer* other = json() ? static_cast<LogContainer*>(&otherTree) : &otherJson;
    auto c = make();
    EXPECT_THROW(c->setContainer("k", other), std::invalid_argument);
    EXPECT_THROW(a->push_back(other, ""), std::invalid_argument);
    // The refusal must come before the key is created, so that no empty member is left behind.
    EXPECT_FALSE(c->hasProperty("k"));
}

TEST_P(LogContainerTest, SetContainerCopiesAndMayCopyItself) {
    auto c = make();
    c->setInt("a", 1);
    // The container is source and target at once. Storing a copy keeps it from containing itself,
    // and the later change of "a" to 2 does not reach the copy.
    c->setContainer("self", c);
    EXPECT_EQ(1, c->getInt("self.a"));
    c->setInt("a", 2);
    EXPECT_EQ(1, c->getInt("self.a"));
    c->setNull("self");
    // A null member still exists; only its content is gone.
    EXPECT_TRUE(c->hasProperty("self"));
    if (json())
        EXPECT_THROW(c->getContainer("self"), std::runtime_error);  // null is no object
    else
        EXPECT_TRUE(c->getContainer("self")->empty());
}

TEST_P(LogContainerTest, FactoryGivesTheSameValuesInBothKinds) {
    using namespace Parley::Serialization;
    struct {
        uint16_t distance;
        char name[6];
        uint8_t count;
        // No row of the table refers to this field, so it must not appear in the container, and
        // "Header" ends up with three members.
        uint8_t flag;
    } record = {1234, {'D', 'i', 'v', 'e', 0, 'x'}, 5, 1};
    // A row gives the key, the place of the field in the record, its type, its size in bytes and
    // its unit. The empty row ends the table, which is passed without a length.
    const StructMap table[] = {
        {"Header.Distance", offsetof(decltype(record), distance), UInt16, 2, Unit::Centimeter},
        {"Header.Name", offsetof(decltype(record), name), String, 6, Unit::None},
        {"Header.Count", offsetof(decltype(record), count), UInt8, 1, Unit::None},
        {}};
    auto c = Vellum::LogContainerFactory::create(table, &record, GetParam());
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(GetParam(), c->getContainerType());
    // 1234 centimeters are stored in the internal unit, meters: 1234 / 100 = 12.34.
    EXPECT_DOUBLE_EQ(12.34, c->getDouble("Header.Distance"));
    // The text ends at the zero byte, so the 'x' behind it in the six-byte field is not part of
    // the value.
    EXPECT_EQ("Dive", c->getString("Header.Name"));
    EXPECT_EQ(5u, c->getUint("Header.Count"));
    EXPECT_EQ(3u, c->getContainer("Header")->size());
}

INSTANTIATE_TEST_SUITE_P(BothKinds, LogContainerTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE),
                         [](const auto& info) {
                             // Gives the test names a readable ending in place of an index; gtest
                             // requires these endings to be unique.
                             return info.param == LogContainer::JSON ? "Json" : "Ptree";
                         });

// What only the JSON kind has.
TEST(LogContainerJsonTest, FailuresOfTheJsonKind) {
    LogCapture log;
    Vellum::LogContainerJsonImpl c;
    c.setInt("n", 1);
    EXPECT_THROW(c.getContainer("n"), std::runtime_error);
    // A path through a number and an empty key are both logged as errors, which makes the two
    // counted below, whereas a key that is merely missing is passed over silently.
    c.erase("n.x");
    c.erase("");
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR, "Erasing value failed."));
    EXPECT_EQ(1, c.getInt("n"));

    // A source that is no object is refused before the member exists.
    sjson::Value number(5);
    // With false the container does not own the value, which has to be so here because `number` is
    // a local variable.
    Vellum::LogContainerJsonImpl notAnObject(&number, false);
    EXPECT_THROW(c.setContainer("copy", &notAnObject), std::runtime_error);
    EXPECT_FALSE(c.hasProperty("copy"));

    try {
        Vellum::LogContainerJsonImpl bad(nullptr, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Cannot initialize LogContainerJsonImpl with null JsonContainer.", e.what());
    }
    try {
        Vellum::LogContainerPtreeImpl bad(nullptr);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Cannot initialize LogContainerPtreeImpl with null ptree.", e.what());
    }
}

// Every dot splits the key, so empty parts name members with an empty name; a path through a
// value that is no object is missing to the queries and a type error to the getters.
TEST(LogContainerJsonTest, KeysWithEmptyPartsAndThroughValues) {
    sjson::Value document;
    ASSERT_TRUE(
        sjson::read(R"({"":{"a":1.5},"a":{"":{"b":2.5},"n":3.5},"l":[1],"s":"t"})", document));
    Vellum::LogContainerJsonImpl c(&document, false);
    struct Case {
        // ".a" splits into "" and "a" and so reaches 1.5; "a..b" goes through the member with the
        // empty name to 2.5. "." asks for an empty name inside an empty name, which the document
        // lacks.
        const char* key;
        bool property;
        bool container;
        // The message tells the cases apart: "a.x" names a missing member of an object, while
        // "a.n.x" tries to go through the number at "a.n" and is a type error.
        const char* error;  // of getDouble; none when it gives `number`
        double number;
    } cases[] = {
        {".a", true, false, nullptr, 1.5},
        {"a..b", true, false, nullptr, 2.5},
        {"a.n", true, false, nullptr, 3.5},
        {"a.", true, true, "value type is object, not real", 0},
        {".", false, false, "Couldn't find the object with key .", 0},
        {"..a", false, false, "Couldn't find the object with key ..a", 0},
        {"a.x", false, false, "Couldn't find the object with key a.x", 0},
        {"a.n.x", false, false, "value type is real, not object", 0},
        {"s.x", false, false, "value type is string, not object", 0},
        {"l.", false, false, "value type is array, not object", 0},
        {"", false, false, "Empty key error.", 0},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(k.property, c.hasProperty(k.key)) << k.key;
        EXPECT_EQ(k.container, c.hasContainer(k.key)) << k.key;
        if (!k.error) {
            EXPECT_EQ(k.number, c.getDouble(k.key)) << k.key;
            continue;
        }
        try {
            c.getDouble(k.key);
            ADD_FAILURE() << k.key;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(k.error, e.what()) << k.key;
        }
    }
}

TEST(LogContainerJsonTest, NullBecomesAnObjectInPlace) {
    sjson::Value document;
    ASSERT_TRUE(sjson::read(R"({"list":[null,1],"member":null,"text":"t"})", document));
    Vellum::LogContainerJsonImpl c(&document, false);
    std::string name;
    // Members are numbered in name order, so 1 is "member", between "list" and "text". Its null
    // value still gives a view that can be written to.
    auto member = c.getContainer(1, name);
    EXPECT_EQ("member", name);
    // Text is no array, so the result is null, yet the name is filled in all the same.
    EXPECT_EQ(nullptr, c.getArray(2, name));
    EXPECT_EQ("text", name);
    // Writing through the view turns the null into an object in the document itself, as the text
    // written out below shows.
    c.getArray("list")->getContainer(0)->setInt("x", 1);
    member->setUint("y", 2);
    EXPECT_EQ(R"({"list":[{"x":1},1],"member":{"y":2},"text":"t"})", sjson::write(document));
    auto owned = std::make_unique<sjson::Value>();
    Vellum::LogContainerJsonImpl owner(owned.get(), true);
    // Released only after the constructor has succeeded: until then the unique_ptr frees the value
    // if an exception is thrown, and from here on the container owns it.
    owned.release();
    EXPECT_TRUE(owner.empty());
}

TEST(LogContainerFactoryTest, UnknownKindGivesNull) {
    // Only the row that ends a table, so no field is described and the outcome depends on the kind
    // alone.
    const Parley::Serialization::StructMap table[] = {{}};
    uint8_t bytes[1] = {};
    EXPECT_EQ(nullptr, Vellum::LogContainerFactory::create(
                           table, bytes, static_cast<LogContainer::ContainerType>(2)));
}

}  // namespace
