/*
 * Renders property trees as XML and byte buffers as hexadecimal text. The string and file forms of
 * the tree dump share one stream writer, so both carry the same layout. The file form passes that
 * writer as a callback to the replacing routine and turns its result code into an exception. The
 * row dumps write straight to their output and need no call before them.
 */
#include "core/common/FileDumps.h"

#include "core/common/FileReplace.h"
#include "core/common/StringConversions.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdio>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace Util {

namespace xml = boost::property_tree::xml_parser;

namespace {
// One tab per nesting level; the encoding is only named in the XML declaration, and the text is
// not converted to it.
const auto kXmlSettings = xml::xml_writer_make_settings<std::string>('\t', 1, "utf-8");
constexpr std::uint32_t kRowLength = 16;
}  // namespace

void streamDumpTree(std::ostream& stream, const boost::property_tree::ptree& tree) {
    xml::write_xml(stream, tree, kXmlSettings);
}

std::string dumpTree(const boost::property_tree::ptree& tree) {
    std::ostringstream text;
    streamDumpTree(text, tree);
    return text.str();
}

void dumpTree(const boost::property_tree::ptree& tree, const std::string& fileName) {
    const auto write = [&tree](std::ostream& stream) { streamDumpTree(stream, tree); };
    switch (replaceFile(fileName, write, std::ios::openmode{})) {
        case FileWriteResult::kOk:
            return;
        case FileWriteResult::kCannotOpen:
            throw xml::xml_parser_error("cannot open file", fileName, 0);
        case FileWriteResult::kWriteFailed:
            throw xml::xml_parser_error("write error", fileName, 0);
    }
}

std::string dumpHex(const std::uint8_t* data, std::uint32_t length) {
    return BufferToHexString(data, length);
}

void dumpHex16(const char* title, const std::uint8_t* data, std::uint32_t length) {
    if (title != nullptr) std::printf("%s:\n", title);
    char characters[kRowLength + 1] = {};
    std::uint32_t column = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (i % kRowLength == 0) {
            if (i != 0) {
                characters[column] = '\0';
                std::printf("  %s\n", characters);
                column = 0;
            }
            std::printf("  %04x ", static_cast<unsigned>(i));
        }
        std::printf(" %02x", static_cast<unsigned>(data[i]));
        // As signed values, bytes from 0x80 up are negative, so they print as a dot like control
        // characters do; 0x41 prints as A.
        const auto c = static_cast<signed char>(data[i]);
        characters[column++] = (c >= ' ' && c <= '~') ? static_cast<char>(c) : '.';
    }
    // Pads a short last row so that its characters line up: 20 bytes leave 4 in the last row,
    // hence 12 blanks of three columns. A full row gives 0.
    const std::uint32_t emptyColumns = length == 0 ? 0 : (kRowLength - column) % kRowLength;
    for (std::uint32_t i = 0; i < emptyColumns; ++i) std::printf("   ");
    characters[column] = '\0';
    std::printf("  %s\n", characters);
}

void streamDumpHex(std::ostream& stream, const std::uint8_t* data, std::uint32_t length,
                   std::uint32_t baseOffset) {
    // Counts in 64 bits: with a length near 4 GiB, row + 16 would wrap to 0 in 32 bits and the
    // loop would not end.
    for (std::uint64_t row = 0; row < length; row += kRowLength) {
        stream << std::hex << std::setfill('0') << std::setw(8)
               << static_cast<std::uint32_t>(baseOffset + row) << ": ";
        for (std::uint64_t i = row; i < row + kRowLength; ++i) {
            if (i < length) {
                stream << std::setw(2) << static_cast<unsigned>(data[i]) << ' ';
            } else {
                stream << "   ";
            }
        }
        stream << '\n';
        stream.flush();
    }
    stream << std::dec;
}

}  // namespace Util
