/*
 * Loads adapter definitions from XML into the process-wide ServiceAdapterFactory, looks up their
 * trees and converts property trees with them. The factory is shared by the tests and nothing here
 * resets it, so adapters of earlier tests may still be present. A test therefore loads the names
 * it needs itself, replacing an adapter such as A, and checks for absence only with names that no
 * other test loads successfully.
 */
#include "legacy/webservice/ServiceAdapterFactory.h"

#include "WebServiceTestSupport.h"
#include "legacy/webservice/JSONAdapter.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace webservicetest;
using Tether::JSONAdapter;

ServiceAdapterFactory& factory() { return *ServiceAdapterFactory::appInstance(); }

// The tree named `tree` of the adapter named `adapter`, or null.
const TreeAdapter* treeOf(const std::string& adapter, const std::string& tree) {
    // A null answer does not tell an unknown adapter from an unknown tree; hasAdapter does.
    const auto found = factory().getAdapter(adapter);
    return found ? found->getAdapter(tree) : nullptr;
}

// The two answers are written into one result, one after the other, and the second conversion must
// leave the first one's paths in place. They also reach the property tree by different roads: one
// directly from text, the other through a JSON value that is converted afterwards.
TEST(ServiceAdapterFactory, ShippedFileTurnsBothFixtureAnswersIntoTheThreePaths) {
    std::ifstream file(shippedAdapterFile());
    ASSERT_TRUE(file.is_open());
    ASSERT_TRUE(factory().init(file));
    const TreeAdapter* hardware = treeOf("Ravenmark", "hardware");
    const TreeAdapter* firmware = treeOf("Ravenmark", "firmware");
    ASSERT_NE(hardware, nullptr);
    ASSERT_NE(firmware, nullptr);

    // Started after init, so the total at the end counts lines of the two conversions alone.
    testsupport::LogCapture log;
    ptree result;
    hardware->convert(
        result, JSONAdapter::deserializeToPtree(fixture("firmware-version.json"), false), true, "");
    firmware->convert(
        result,
        JSONAdapter::convert(JSONAdapter::deserialize(fixture("firmware-info.json")), false), true,
        "");

    EXPECT_EQ(
        leaves(result),
        (std::vector<std::string>{
            "hardware.firmware.version=2.8.14",
            "hardware.firmware.uri=https://updates.example.invalid/releases/avocet/64.1.0/2.8.14",
            "firmware.binaryUri=https://updates.example.invalid/images/avocet-64.1.0-2.8.14.kfi",
        }));
    EXPECT_EQ(log.total(), 0u);
}

// A repeated adapter replaces the earlier one as a whole instead of merging with it, so the tree
// named early is gone. Within one adapter the first match counts, which gives format 2 and not 9.
TEST(ServiceAdapterFactory, LaterAdapterOfOneNameWinsAndFirstTreeOfOneNameIsFound) {
    factory().init(std::string(R"(
        <adapters>
          <adapter name="A"><tree name="early"/></adapter>
          <adapter name="A">
            <tree name="t" format="2"/>
            <tree name="t" format="9"/>
            <other name="t"/>
          </adapter>
        </adapters>)"));
    EXPECT_EQ(treeOf("A", "early"), nullptr);
    ASSERT_NE(treeOf("A", "t"), nullptr);
    EXPECT_EQ(treeOf("A", "t")->getFormat(), "2");
}

// The tag name plays no part; the name attribute is what registers an adapter. The second document
// swaps A for its new version, adds C and leaves S from the first document alone.
TEST(ServiceAdapterFactory, AnyTagIsAnAdapterAndASecondDocumentAddsAndReplaces) {
    factory().init(std::string(R"(<?xml version="1.0"?>
        <adapters><adapter name="A"><tree name="a1"/></adapter>
          <service name="S"><tree name="s"/></service><x name="X"/></adapters>)"));
    EXPECT_TRUE(factory().hasAdapter("S"));
    EXPECT_TRUE(factory().hasAdapter("X"));
    EXPECT_NE(treeOf("S", "s"), nullptr);

    factory().init(std::string(R"(<adapters><adapter name="A"><tree name="a2"/></adapter>
        <adapter name="C"/></adapters>)"));
    EXPECT_EQ(treeOf("A", "a1"), nullptr);
    EXPECT_NE(treeOf("A", "a2"), nullptr);
    EXPECT_TRUE(factory().hasAdapter("S"));
    EXPECT_TRUE(factory().hasAdapter("C"));
    EXPECT_FALSE(factory().hasAdapter("unknown"));
    EXPECT_EQ(factory().getAdapter("unknown"), nullptr);
}

TEST(ServiceAdapterFactory, EmptyAdaptersLoadNothingAndDropNothing) {
    factory().init(std::string("<adapters><adapter name=\"Kept\"/></adapters>"));
    // Whitespace between the tags must not be taken for an adapter, hence the check for an empty
    // name below.
    EXPECT_TRUE(factory().init(std::string("<adapters>\n  \n</adapters>")));
    EXPECT_TRUE(factory().hasAdapter("Kept"));
    EXPECT_FALSE(factory().hasAdapter(""));
}

// Adapters are registered as they are read, so a document that fails halfway keeps those before
// the fault. In the first row First is stored, the comment node then lacks a name and throws, and
// Late is not reached.
TEST(ServiceAdapterFactory, BrokenDocumentsFailAndKeepWhatLoadedBefore) {
    const struct {
        const char* xml;
        bool parseError;
    } cases[] = {
        // A comment directly inside adapters is an adapter without a name.
        {"<adapters><adapter name=\"First\"/><!-- note --><adapter name=\"Late\"/></adapters>",
         false},
        {"<settings/>", false},
        {"<adapters><adapter/></adapters>", false},
        {"<adapters><adapter name=\"Late\"><tree format=\"2\"/></adapter></adapters>", false},
        {"", false},
        {"<adapters><adapter name=\"Late\">", true},
        {"<adapters><adapter name=\"Late></adapters>", true},
    };
    for (const auto& c : cases) {
        // Malformed XML fails in the parser, while readable XML that lacks adapters or a name
        // fails on the path lookup. Empty text belongs to the second kind.
        if (c.parseError) {
            EXPECT_THROW(factory().init(std::string(c.xml)), boost::property_tree::xml_parser_error)
                << c.xml;
        } else {
            EXPECT_THROW(factory().init(std::string(c.xml)), boost::property_tree::ptree_bad_path)
                << c.xml;
        }
    }
    EXPECT_TRUE(factory().hasAdapter("First"));
    EXPECT_FALSE(factory().hasAdapter("Late"));
    // A file that cannot be opened is reported with the parser's exception type too.
    EXPECT_THROW(factory().initFromFile(std::string(KDX_TEST_SOURCE_DIR) + "/no-such-file.xml"),
                 boost::property_tree::xml_parser_error);
}

// In contrast to a comment directly under adapters, which needs a name and throws, comments at
// these two deeper levels are skipped and the node after them still converts.
TEST(ServiceAdapterFactory, CommentsInsideAnAdapterOrTreeAreHarmless) {
    factory().init(std::string(R"(<adapters><adapter name="A"><!-- c -->
        <tree name="t"><!-- c --><node key="k" target="t" type="string"/></tree></adapter></adapters>)"));
    ptree source;
    source.put("t", "v");
    ptree result;
    treeOf("A", "t")->convert(result, source, true, "");
    EXPECT_EQ(leaves(result), std::vector<std::string>{"k=v"});
}

// With a known format the node without a type would log an error and the empty node would throw.
// Silence in both directions shows that the nodes are not looked at for format 3.
TEST(ServiceAdapterFactory, UnknownFormatConvertsNothingAndLogsNothing) {
    factory().init(std::string(R"(<adapters><adapter name="A"><tree name="t" format="3">
        <node key="k" target="t" type="string"/><node key="m" target="t"/><node/>
        </tree></adapter></adapters>)"));
    testsupport::LogCapture log;
    ptree source;
    source.put("t", "v");
    ptree result;
    treeOf("A", "t")->convert(result, source, true, "");
    treeOf("A", "t")->convert(result, source, false, "");
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(log.total(), 0u);
}

}  // namespace
