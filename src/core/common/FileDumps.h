#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>

// Dumps of property trees and byte buffers for diagnostics.
namespace Util {

// The tree as an XML document indented by tabs. The file is replaced whole (through a
// temporary file beside it); throws the XML writer's exception when it cannot be written.
void dumpTree(const boost::property_tree::ptree& tree, const std::string& fileName);
std::string dumpTree(const boost::property_tree::ptree& tree);
void streamDumpTree(std::ostream& stream, const boost::property_tree::ptree& tree);

// "01 ab ff"; empty for a zero length.
std::string dumpHex(const std::uint8_t* data, std::uint32_t length);

// Rows of 16 bytes with offsets and a character column, to standard output.
void dumpHex16(const char* title, const std::uint8_t* data, std::uint32_t length);

// Rows of 16 bytes headed by the eight-digit offset from `baseOffset`.
void streamDumpHex(std::ostream& stream, const std::uint8_t* data, std::uint32_t length,
                   std::uint32_t baseOffset);

}  // namespace Util
