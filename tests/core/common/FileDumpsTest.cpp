/*
 * Property trees and byte buffers are dumped, and the text is compared exactly, including
 * indentation, padding and line ends. The same sample tree and expected XML serve the string,
 * stream and file variants, so the three must agree. The hex cases cover a plain form, rows with
 * characters printed to standard output, and rows with offsets written to a stream.
 */
#include "core/common/FileDumps.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace fs = boost::filesystem;

namespace {

boost::property_tree::ptree sampleTree() {
    boost::property_tree::ptree tree;
    tree.put("Log.Name", "Dive");
    tree.put("Log.Depth", "12");
    return tree;
}

const char kSampleXml[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Log>\n"
    "\t<Name>Dive</Name>\n"
    "\t<Depth>12</Depth>\n"
    "</Log>\n";

std::string dumpHex16Output(const char* title, const std::uint8_t* data, std::uint32_t length) {
    testing::internal::CaptureStdout();
    Util::dumpHex16(title, data, length);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(FileDumps, TreesAsTabIndentedXml) {
    EXPECT_EQ(kSampleXml, Util::dumpTree(sampleTree()));
    std::ostringstream stream;
    Util::streamDumpTree(stream, sampleTree());
    EXPECT_EQ(kSampleXml, stream.str());
}

TEST(FileDumps, TreeFileIsReplacedWhole) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("filedumps-%%%%-%%%%");
    fs::create_directories(dir);
    const fs::path file = dir / "tree.xml";
    // Longer than the new document, so any leftover tail of the old content would show in the
    // comparison.
    std::ofstream(file.string()) << "an older, much longer content than the new document has";
    Util::dumpTree(sampleTree(), file.string());
    std::ifstream in(file.string());
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(kSampleXml, content.str());
    // The log tree is the folder's only entry, so writing it leaves no extra file behind.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    // A missing parent folder is not created; the write fails with an exception.
    EXPECT_THROW(Util::dumpTree(sampleTree(), (dir / "missing" / "tree.xml").string()),
                 boost::property_tree::xml_parser_error);
    fs::remove_all(dir);
}

TEST(FileDumps, HexText) {
    const std::uint8_t bytes[] = {0x01, 0xab, 0xff};
    EXPECT_EQ("01 ab ff", Util::dumpHex(bytes, 3));
    EXPECT_EQ("", Util::dumpHex(nullptr, 0));
}

TEST(FileDumps, HexRowsWithCharacters) {
    std::uint8_t bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<std::uint8_t>('A' + i);
    // Bytes outside printable ASCII show as dots, here 0x80 and 0x7f, while a space is printed as
    // itself.
    bytes[1] = 0x80;
    bytes[2] = 0x7f;
    bytes[3] = ' ';
    // The second row has 4 of 16 bytes. Twelve missing ones at three columns each keep the
    // character column aligned.
    const std::string expected =
        "Title:\n"
        "  0000  41 80 7f 20 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  A.. EFGHIJKLMNOP\n"
        "  0010  51 52 53 54" +
        std::string(12 * 3, ' ') + "  QRST\n";
    EXPECT_EQ(expected, dumpHex16Output("Title", bytes, 20));
    EXPECT_EQ("  0000  41 80 7f 20 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  A.. EFGHIJKLMNOP\n",
              dumpHex16Output(nullptr, bytes, 16));
    // With no bytes, the indent and line end are still printed.
    EXPECT_EQ("Empty:\n  \n", dumpHex16Output("Empty", bytes, 0));
}

TEST(FileDumps, HexRowsWithOffsets) {
    std::uint8_t bytes[17];
    for (int i = 0; i < 17; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    std::ostringstream stream;
    // The last argument is the offset of the first byte, so the rows are labelled 0x100 and 0x110.
    Util::streamDumpHex(stream, bytes, 17, 0x100);
    const std::string expected =
        "00000100: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
        "00000110: 10 " +
        std::string(15 * 3, ' ') + "\n";
    EXPECT_EQ(expected, stream.str());
    // If the dump left the stream in hex mode, this would print "ff".
    stream << 255;
    EXPECT_EQ(expected + "255", stream.str());  // back to decimal

    std::ostringstream empty;
    Util::streamDumpHex(empty, bytes, 0, 0);
    EXPECT_EQ("", empty.str());
}
