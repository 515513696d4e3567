#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "legacy/moa/TesselSettings.h"
#include "support/LogCapture.h"

using boost::property_tree::ptree;
using testsupport::LogCapture;

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// One record: the texts with their NUL and `padding` bytes after each.
void record(Bytes& out, const std::string& key, const std::string& value, std::size_t padding = 0) {
    put32(out, static_cast<std::uint32_t>(key.size() + 1 + padding));
    put32(out, static_cast<std::uint32_t>(value.size() + 1 + padding));
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), 1 + padding, 0);
    out.insert(out.end(), value.begin(), value.end());
    out.insert(out.end(), 1 + padding, 0);
}

Bytes records(const std::vector<std::pair<std::string, std::string>>& list) {
    Bytes out;
    for (const auto& r : list) record(out, r.first, r.second);
    put32(out, 0);
    put32(out, 0);
    return out;
}

ptree parse(const Bytes& bytes) {
    return parseTesselSettings(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// The tree as text: name(value)[children], children in order.
std::string shape(const ptree& tree) {
    std::string out;
    for (const auto& child : tree) {
        out += child.first;
        if (!child.second.data().empty()) out += "=" + child.second.data();
        if (!child.second.empty()) out += "{" + shape(child.second) + "}";
        out += ";";
    }
    return out;
}

}  // namespace

// The example of the format: plain keys first, then the list entries by index, whatever the
// order of the records; every record logged at DEBUG.
TEST(TesselSettings, TheExample) {
    LogCapture log;
    const ptree tree = parse(records({{"Name", "abc"},
                                      {"Alarm[1].Hour", "7"},
                                      {"Alarm[0].Hour", "6"},
                                      {"Alarm[0].Minute", "30"}}));
    EXPECT_EQ("Name=abc;Alarm{Hour=6;Minute=30;};Alarm{Hour=7;};", shape(tree));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Alarm[0].Minute = 30"));
    EXPECT_EQ(4u, LogCapture::count(LOG_LEVEL_DEBUG, " = "));
}

TEST(TesselSettings, KeyForms) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> records;
        std::string tree;
    };
    const Case cases[] = {
        // The later of two equal plain keys wins; dots nest.
        {{{"Units.Mode", "1"}, {"Units.Mode", "2"}, {"A.B.C", "x"}}, "Units{Mode=2;};A{B{C=x;};};"},
        // Gaps leave no empty entries; names in ascending order, after the plain keys.
        {{{"b[2].v", "2"}, {"b[0].v", "0"}, {"a[5].v", "5"}, {"Plain", "p"}},
         "Plain=p;a{v=5;};b{v=0;};b{v=2;};"},
        // One index given twice keeps its later value in one entry.
        {{{"L[1].f", "old"}, {"L[1].g", "g"}, {"L[1].f", "new"}}, "L{f=new;g=g;};"},
        // No number counts as 0; -1 is 4294967295 and sorts last.
        {{{"x[-1].y", "last"}, {"x[abc].y", "zero"}, {"x[ 3].y", "three"}},
         "x{y=zero;};x{y=three;};x{y=last;};"},
        // Nothing after the index contributes nothing; a field without the dot gives a child
        // called by the list's name for each field.
        {{{"name[3]", "none"}, {"name[3]f", "1"}, {"name[3]g", "2"}}, "name=1;name=2;"},
        // A dotted list name places its entries below the first part.
        {{{"Outer.Plain", "p"}, {"Outer.Inner[0].x", "1"}, {"Outer.Inner[1].x", "2"}},
         "Outer{Plain=p;Inner{x=1;};Inner{x=2;};};"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.tree, shape(parse(records(c.records)))) << c.tree;
}

TEST(TesselSettings, NothingToParseLogsNothing) {
    LogCapture log;
    EXPECT_TRUE(parseTesselSettings(nullptr, 0).empty());
    const Bytes endOnly = records({});
    EXPECT_TRUE(parse(endOnly).empty());
    EXPECT_EQ(0u, LogCapture::total());
}

// Padding after a text's NUL is skipped; the next record starts after the whole field.
TEST(TesselSettings, PaddedFields) {
    Bytes bytes;
    record(bytes, "A", "1", 5);
    record(bytes, "B", "2", 3);
    EXPECT_EQ("A=1;B=2;", shape(parse(bytes)));  // the buffer ends without an end record
}

// A malformed record ends the parse; the records before it and the list entries gathered so
// far are kept, and nothing past the buffer is read (the fuzz target checks that under ASan).
TEST(TesselSettings, MalformedRecordsEndTheParse) {
    Bytes good;
    record(good, "Plain", "p");
    record(good, "L[0].x", "1");
    const auto with = [&](const Bytes& tail) {
        Bytes bytes = good;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return shape(parse(bytes));
    };
    const std::string kept = "Plain=p;L{x=1;};";

    Bytes shortHeader = {5, 0, 0};
    EXPECT_EQ(kept, with(shortHeader));
    Bytes pastEnd;
    record(pastEnd, "Cut", "value");
    pastEnd.resize(pastEnd.size() - 2);
    EXPECT_EQ(kept, with(pastEnd));
    Bytes noNul;
    put32(noNul, 3);
    put32(noNul, 2);
    for (unsigned char c : std::string("KEYvv")) noNul.push_back(c);
    EXPECT_EQ(kept, with(noNul));
    Bytes emptyValue;
    put32(emptyValue, 2);
    put32(emptyValue, 0);
    emptyValue.push_back('K');
    emptyValue.push_back(0);
    EXPECT_EQ(kept, with(emptyValue));
    // Lengths whose 32-bit sum would wrap back into the buffer.
    Bytes wrap;
    put32(wrap, 0xFFFFFFF8u);
    put32(wrap, 0x10);
    for (unsigned char c : std::string("k\0v\0", 4)) wrap.push_back(c);
    EXPECT_EQ(kept, with(wrap));
    // A key nested past 64 levels would make a tree too deep to copy or free safely.
    Bytes deep;
    record(deep, std::string(64, '.'), "v");
    EXPECT_EQ(kept, with(deep));
    Bytes deepest;
    record(deepest, "a" + std::string(63, '.'), "v");
    EXPECT_NE(kept, with(deepest));
}

// Settings may carry credentials: such values are logged masked, the tree keeps them.
TEST(TesselSettings, CredentialValuesStayOutOfTheLog) {
    LogCapture log;
    const ptree tree = parse(records({{"Ravenmark.Password", "hunter2"},
                                      {"RavenmarkCredentials[0].Token", "t0k"},
                                      {"Api.SECRET", "s3"},
                                      {"Ravenmark.User", "ann@example.org"},
                                      {"Units.Mode", "1"}}));
    EXPECT_EQ("hunter2", tree.get<std::string>("Ravenmark.Password"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Ravenmark.Password = ***"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "RavenmarkCredentials[0].Token = ***"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Api.SECRET = ***"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Ravenmark.User = ***"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Units.Mode = 1"));
    for (const char* secret : {"hunter2", "t0k", "s3", "example.org"})
        EXPECT_FALSE(LogCapture::has(LOG_LEVEL_DEBUG, secret)) << secret;
}
